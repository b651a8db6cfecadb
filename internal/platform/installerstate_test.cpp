/*
 * Runs the store of product records, the installer's journal and its busy lock against a temporary
 * folder tree. The fixture swaps the process-wide folder table so that ProgramData lies in that
 * tree, and tests plant damaged files there directly to see how the readers answer. Lock tests
 * need other processes: a forked child inherits the swapped table, while a helper started as
 * another program does not and gets the same tree through QUORVANTIDE_MACHINE_ROOT. Those tests
 * wait for a byte or line from the other process before checking, so that the lock is known to
 * have been tried.
 */
#include "platform/installerstate.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/knownfolders.h"
#include "platform/machinestate.h"
#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"
#include "testsupport/child.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Only ProgramData is answered; a request for another folder gets an error, so a test cannot
// quietly reach the host's own folders.
class InstallerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetKnownFolders([this](KnownFolder f) -> errors::Result<fs::path> {
      if (f == KnownFolder::kProgramData) return dir_ / "var/lib";
      return errors::New("no such folder in this test");
    });
  }
  // The table's lambda reads dir_ through this, so it has to be taken out before the fixture and
  // its folder are destroyed.
  void TearDown() override { SetKnownFolders(std::move(previous_)); }

  fs::path products() const { return dir_ / "var/lib/quorvantide-machine/installer/products"; }

  testing::TempDir dir_;
  KnownFolderTable previous_;
};

// Only the codes and the version vary; the fixed rest lets whole records be compared with ==.
InstalledProduct product(std::string code, std::string upgrade, std::string version) {
  return InstalledProduct{
      code, upgrade, "Zevko", "Ostrevale, LLC", version, "/opt/Ostrevale/Zevko", 5, {"/opt/Ostrevale/Zevko/zevko.exe"}};
}

constexpr const char* kUpgrade = "{11111111-2222-3333-4444-555555555555}";

TEST_F(InstallerStateTest, RecordsListAndForgetProducts) {
  ASSERT_TRUE(InstalledProducts().value().empty()) << "no folder yet means no products";
  auto b = product("{BBBBBBBB-0000-0000-0000-000000000000}", kUpgrade, "1.0.0");
  // Written in lower case on purpose: the file is expected under the upper-case name, and the
  // look-ups must ignore case.
  auto a = product("{aaaaaaaa-0000-0000-0000-000000000000}", "{11111111-2222-3333-4444-555555555555}", "2.0.0");
  auto other = product("{CCCCCCCC-0000-0000-0000-000000000000}", "", "1.0.0");
  for (const auto& p : {b, a, other}) ASSERT_TRUE(RecordInstalledProduct(p).has_value());
  EXPECT_EQ(fs::status(products() / "{AAAAAAAA-0000-0000-0000-000000000000}.json").permissions(), fs::perms(0644));

  // Two of the three match, since the third has an empty upgrade code. The order is neither that
  // of recording (b came first) nor that of the raw bytes, where 'B' (0x42) sorts before 'a'
  // (0x61); case has to be folded for a to come first.
  auto related = RelatedInstalledProducts("{11111111-2222-3333-4444-555555555555}");
  ASSERT_TRUE(related.has_value());
  ASSERT_EQ(related->size(), 2u);
  EXPECT_EQ((*related)[0], a) << "ordered by product code";
  EXPECT_EQ((*related)[1], b);
  EXPECT_TRUE(RelatedInstalledProducts("{99999999-2222-3333-4444-555555555555}").value().empty());

  auto found = FindInstalledProduct("{bbbbbbbb-0000-0000-0000-000000000000}");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, b);

  ASSERT_TRUE(ForgetInstalledProduct(b.productCode).has_value());
  ASSERT_TRUE(ForgetInstalledProduct(b.productCode).has_value()) << "forgetting twice is no error";
  EXPECT_FALSE(FindInstalledProduct(b.productCode).value().has_value());
  EXPECT_EQ(InstalledProducts().value().size(), 2u);
}

TEST_F(InstallerStateTest, ProductCodesNameNoPath) {
  // In turn: a path that climbs out of the folder, a last group of 11 digits instead of 12, no
  // braces, a slash in place of a dash, and nothing at all.
  for (const char* bad : {"../../etc/passwd", "{AAAAAAAA-0000-0000-0000-00000000000}",
                          "AAAAAAAA-0000-0000-0000-000000000000", "{AAAAAAAA/0000-0000-0000-000000000000}", ""}) {
    auto recorded = RecordInstalledProduct(product(bad, "", "1.0.0"));
    ASSERT_FALSE(recorded.has_value()) << bad;
    EXPECT_TRUE(errors::Is(recorded.error(), ErrBadProductCode)) << bad;
    // Forgetting an absent product succeeds, but a malformed code is still an error.
    EXPECT_FALSE(ForgetInstalledProduct(bad).has_value()) << bad;
  }
  // The code is checked before anything is created, so refused records leave not even the folder
  // behind.
  EXPECT_FALSE(fs::exists(products()));
}

TEST_F(InstallerStateTest, RecordsAreReadStrictly) {
  auto good = product("{AAAAAAAA-0000-0000-0000-000000000000}", kUpgrade, "1.0.0");
  std::string encoded = EncodeInstalledProduct(good);
  ASSERT_EQ(ParseInstalledProduct(encoded).value(), good);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown key", R"({"productCode":"{AAAAAAAA-0000-0000-0000-000000000000}","extra":1})"},
      {"duplicate key", R"({"productCode":"{AAAAAAAA-0000-0000-0000-000000000000}","productCode":"x"})"},
      {"trailing content", encoded + "{}"},
      {"bad product code", R"({"productCode":"nope"})"},
      {"state is text", R"({"productCode":"{AAAAAAAA-0000-0000-0000-000000000000}","state":"5"})"},
      {"files not a list", R"({"productCode":"{AAAAAAAA-0000-0000-0000-000000000000}","files":"a"})"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseInstalledProduct(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(parsed.error(), ErrCorruptProduct)) << c.name;
  }
  // A record stored under another product's name is not believed.
  ASSERT_TRUE(RecordInstalledProduct(good).has_value());
  // These bytes parse well and name product A; only comparing the code inside with the file's name
  // reveals the mismatch. If the file were believed, A would be listed twice.
  std::ofstream(products() / "{BBBBBBBB-0000-0000-0000-000000000000}.json") << encoded;
  auto listed = InstalledProducts();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<InstalledProduct>{good});
  auto misnamed = FindInstalledProduct("{BBBBBBBB-0000-0000-0000-000000000000}");
  // The answer is an error, not the empty optional that stands for a product without a record.
  ASSERT_FALSE(misnamed.has_value());
  EXPECT_TRUE(errors::Is(misnamed.error(), ErrCorruptProduct));
}

// One damaged record stops nothing of the other products: it is passed
// over and named, and a look-up of its own product says what was found.
TEST_F(InstallerStateTest, ADamagedRecordIsPassedOverAndNamed) {
  auto good = product("{AAAAAAAA-0000-0000-0000-000000000000}", kUpgrade, "1.0.0");
  ASSERT_TRUE(RecordInstalledProduct(good).has_value());
  // The product code alone takes 38 characters, so 40 bytes cannot hold a complete record.
  const std::string truncated = EncodeInstalledProduct(product("{BBBBBBBB-0000-0000-0000-000000000000}", kUpgrade,
                                                               "1.0.0")).substr(0, 40);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* found;  // a part of what the look-up says
  } cases[] = {
      {"truncated", [&](const fs::path& at) { std::ofstream(at) << truncated; }, "corrupt"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "not a regular file"},
      {"a link", [&](const fs::path& at) { fs::create_symlink(products() / "{AAAAAAAA-0000-0000-0000-000000000000}.json", at); },
       "corrupt"},
      {"larger than any record", [](const fs::path& at) { std::ofstream(at) << std::string(8 << 20, ' '); },
       "size limit"},
  };
  const fs::path damaged = products() / "{BBBBBBBB-0000-0000-0000-000000000000}.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the name free: a symlink cannot be made over the FIFO, and writing the large
    // file through the link would overwrite A's good record. fs::remove deletes the link itself,
    // and a missing file is no error in the first round.
    fs::remove(damaged);
    c.damage(damaged);
    auto listed = InstalledProducts();
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(*listed, std::vector<InstalledProduct>{good});
    auto related = RelatedInstalledProducts(kUpgrade);
    ASSERT_TRUE(related.has_value()) << related.error().Message();
    // B was given the same upgrade code, so a count of 2 would mean that its damaged record was
    // used.
    EXPECT_EQ(related->size(), 1u);
    auto records = ReadProductRecords();
    ASSERT_TRUE(records.has_value());
    // The listings succeed without a word about the damage; it is reported here.
    ASSERT_EQ(records->damaged.size(), 1u);
    EXPECT_EQ(records->damaged[0].productCode, "{BBBBBBBB-0000-0000-0000-000000000000}");
    auto other = FindInstalledProduct("{aaaaaaaa-0000-0000-0000-000000000000}");
    ASSERT_TRUE(other.has_value() && other->has_value());
    auto own = FindInstalledProduct("{BBBBBBBB-0000-0000-0000-000000000000}");
    ASSERT_FALSE(own.has_value());
    EXPECT_TRUE(errors::Is(own.error(), ErrCorruptProduct));
    EXPECT_NE(own.error().Message().find("{BBBBBBBB-0000-0000-0000-000000000000}.json"), std::string::npos)
        << own.error().Message();
    EXPECT_NE(own.error().Message().find(c.found), std::string::npos) << own.error().Message();
  }
}

TEST_F(InstallerStateTest, TheJournalIsKeptBesideTheRecordsForTheInstallerAlone) {
  EXPECT_FALSE(ReadInstallerJournal().value()) << "none yet";
  EXPECT_TRUE(ForgetInstallerJournal()) << "forgetting none is no error";
  ASSERT_TRUE(WriteInstallerJournal("{\"phase\":\"switching\"}\n"));
  // The second write must replace the first text whole, not add to it.
  ASSERT_TRUE(WriteInstallerJournal("{\"phase\":\"committed\"}\n"));
  EXPECT_EQ(ReadInstallerJournal().value(), std::optional<std::string>("{\"phase\":\"committed\"}\n"));
  fs::path journal = dir_ / "var/lib/quorvantide-machine/installer/change.json";
  // Unlike the product records, which are 0644, the journal is readable by its owner alone.
  EXPECT_EQ(fs::status(journal).permissions(), fs::perms(0600));
  // No product has been recorded, so there is no products folder and the journal is the only entry
  // to count.
  EXPECT_EQ(std::distance(fs::directory_iterator(journal.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
  EXPECT_TRUE(InstalledProducts().value().empty()) << "the journal is no product";
  ASSERT_TRUE(ForgetInstallerJournal());
  EXPECT_FALSE(ReadInstallerJournal().value());
}

TEST_F(InstallerStateTest, BusyLockAcrossProcesses) {
  EXPECT_FALSE(InstallerBusy().value()) << "no lock file means not busy";
  {
    auto held = TryHoldInstallerBusy();
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_TRUE(InstallerBusy().value());
    // Even the holder's own process is refused a second hold; classic fcntl record locks would not
    // conflict within one process.
    auto second = TryHoldInstallerBusy();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(errors::Is(second.error(), ErrInstallerBusy));

    // Assertions in a child would not reach this process's test result, so the child answers with
    // its exit code, 0 when both checks hold.
    auto answer = testsupport::AnswerInChild([](std::string&) {
      auto busy = InstallerBusy();
      auto other = TryHoldInstallerBusy();
      return busy && *busy && !other && errors::Is(other.error(), ErrInstallerBusy) ? 0 : 1;
    });
    EXPECT_EQ(answer.code, 0);
  }
  EXPECT_FALSE(InstallerBusy().value()) << "released with its holder";

  // A holder that dies releases it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = TryHoldInstallerBusy();
    // The byte is sent only after the attempt, and held stays alive through the pause, so the
    // parent's read returns with the lock settled.
    char c = held ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_TRUE(InstallerBusy().value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL runs no destructor, so the release comes from the kernel closing the dead process's
  // files; waiting for the child first makes sure that this has happened.
  EXPECT_FALSE(InstallerBusy().value());
  ::close(ready[0]);
  ::close(ready[1]);
}

constexpr uid_t kNobody = 65534;

// Arguments for setpriv without the program's own path. Clearing the groups keeps root's
// supplementary groups from giving the helper more access than the account has.
std::vector<std::string> asNobody(const std::string& command) {
  return {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
          QV_BUSY_ACCOUNT_PATH, command};
}

// Another account may open what every account may read, and a shared lock
// needs no more: such an account must neither hold every installation off
// nor be kept from seeing that one runs.
TEST_F(InstallerStateTest, AnotherAccountNeitherHoldsTheBusyLockNorMissesIt) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path installer = dir_ / "var/lib/quorvantide-machine/installer";
  // A failed run returns its error message, which then shows up in the comparison with "free" or
  // "busy".
  auto askAsNobody = [&] {
    ProcessOptions options;
    options.env = std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + dir_.path().native()};
    auto run = RunProcess(context::Context::Background(), "/usr/bin/setpriv", asNobody("busy"), options);
    return run ? run->output : run.error().Message();
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* hostileHolds;
  } cases[] = {
      {"the lock file as the installer makes it", [] { ASSERT_TRUE(TryHoldInstallerBusy()); },
       "held: _MSIExecute.marker"},
      {"a lock file every account may read, as an older installer left it",
       [&] {
         fs::create_directories(installer);
         // Opens each folder from the installer's up to, but not including, the test root, so that
         // the other account can reach the file whatever the umask was.
         for (fs::path p = installer; p != dir_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
         std::ofstream(installer / "_MSIExecute");
         ::chmod((installer / "_MSIExecute").c_str(), 0644);
       },
       "held: _MSIExecute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the marker and the 0600 lock file of the first case would be found in the second.
    fs::remove_all(dir_ / "var");
    c.arrange();
    // The helper holding its shared locks as nobody until it is let go.
    std::vector<std::string> hold = asNobody("hold-shared");
    // Child takes the whole command with the program first, whereas RunProcess is given the
    // program separately.
    hold.insert(hold.begin(), "/usr/bin/setpriv");
    testsupport::Child hostile(hold, {.env = {"QUORVANTIDE_MACHINE_ROOT=" + dir_.path().native()}, .input = true});
    // Reading the line waits until the helper has its shared locks; the checks below would
    // otherwise race with it.
    EXPECT_EQ(hostile.ReadLine(), c.hostileHolds);
    EXPECT_FALSE(InstallerBusy().value()) << "a shared lock is no installation";
    EXPECT_EQ(askAsNobody(), "free\n");
    {
      auto held = TryHoldInstallerBusy();
      ASSERT_TRUE(held.has_value()) << held.error().Message();
      EXPECT_EQ(askAsNobody(), "busy\n") << "the account sees the installation run";
      EXPECT_TRUE(InstallerBusy().value());
      struct stat lock {};
      ASSERT_EQ(::stat((installer / "_MSIExecute").c_str(), &lock), 0);
      // The mask drops the file type and keeps the permission bits. In the second case the file
      // began as 0644, so taking the lock must also leave a 0600 file at this name.
      EXPECT_EQ(lock.st_mode & 07777, 0600u);
      EXPECT_EQ(lock.st_uid, 0u);
    }
    // The helper still has its shared locks here; closing its input afterwards lets it go, and
    // waiting for it keeps it out of the next case.
    EXPECT_EQ(askAsNobody(), "free\n") << "released with its holder";
    hostile.CloseInput();
    hostile.Wait();
  }
}

}  // namespace
}  // namespace platform
