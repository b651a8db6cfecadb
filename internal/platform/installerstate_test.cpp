#include "platform/installerstate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/knownfolders.h"
#include "platform/machinestate.h"
#include "platform/testing/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class InstallerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetKnownFolders([this](KnownFolder f) -> errors::Result<fs::path> {
      if (f == KnownFolder::kProgramData) return dir_ / "var/lib";
      return errors::New("no such folder in this test");
    });
  }
  void TearDown() override { SetKnownFolders(std::move(previous_)); }

  fs::path products() const { return dir_ / "var/lib/quorvantide-machine/installer/products"; }

  testing::TempDir dir_;
  KnownFolderTable previous_;
};

InstalledProduct product(std::string code, std::string upgrade, std::string version) {
  return InstalledProduct{
      code, upgrade, "Zevko", "Ostrevale, LLC", version, "/opt/Ostrevale/Zevko", 5, {"/opt/Ostrevale/Zevko/zevko.exe"}};
}

constexpr const char* kUpgrade = "{11111111-2222-3333-4444-555555555555}";

TEST_F(InstallerStateTest, RecordsListAndForgetProducts) {
  ASSERT_TRUE(InstalledProducts().value().empty()) << "no folder yet means no products";
  auto b = product("{BBBBBBBB-0000-0000-0000-000000000000}", kUpgrade, "1.0.0");
  auto a = product("{aaaaaaaa-0000-0000-0000-000000000000}", "{11111111-2222-3333-4444-555555555555}", "2.0.0");
  auto other = product("{CCCCCCCC-0000-0000-0000-000000000000}", "", "1.0.0");
  for (const auto& p : {b, a, other}) ASSERT_TRUE(RecordInstalledProduct(p).has_value());
  EXPECT_EQ(fs::status(products() / "{AAAAAAAA-0000-0000-0000-000000000000}.json").permissions(), fs::perms(0644));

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
  for (const char* bad : {"../../etc/passwd", "{AAAAAAAA-0000-0000-0000-00000000000}",
                          "AAAAAAAA-0000-0000-0000-000000000000", "{AAAAAAAA/0000-0000-0000-000000000000}", ""}) {
    auto recorded = RecordInstalledProduct(product(bad, "", "1.0.0"));
    ASSERT_FALSE(recorded.has_value()) << bad;
    EXPECT_TRUE(errors::Is(recorded.error(), ErrBadProductCode)) << bad;
    EXPECT_FALSE(ForgetInstalledProduct(bad).has_value()) << bad;
  }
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
  std::ofstream(products() / "{BBBBBBBB-0000-0000-0000-000000000000}.json") << encoded;
  auto listed = InstalledProducts();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(errors::Is(listed.error(), ErrCorruptProduct));
}

TEST_F(InstallerStateTest, TheJournalIsKeptBesideTheRecordsForTheInstallerAlone) {
  EXPECT_FALSE(ReadInstallerJournal().value()) << "none yet";
  EXPECT_TRUE(ForgetInstallerJournal()) << "forgetting none is no error";
  ASSERT_TRUE(WriteInstallerJournal("{\"phase\":\"switching\"}\n"));
  ASSERT_TRUE(WriteInstallerJournal("{\"phase\":\"committed\"}\n"));
  EXPECT_EQ(ReadInstallerJournal().value(), std::optional<std::string>("{\"phase\":\"committed\"}\n"));
  fs::path journal = dir_ / "var/lib/quorvantide-machine/installer/change.json";
  EXPECT_EQ(fs::status(journal).permissions(), fs::perms(0600));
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
    auto second = TryHoldInstallerBusy();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(errors::Is(second.error(), ErrInstallerBusy));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto busy = InstallerBusy();
      auto other = TryHoldInstallerBusy();
      ::_exit(busy && *busy && !other && errors::Is(other.error(), ErrInstallerBusy) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(InstallerBusy().value()) << "released with its holder";

  // A holder that dies releases it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = TryHoldInstallerBusy();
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
  EXPECT_FALSE(InstallerBusy().value());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace platform
