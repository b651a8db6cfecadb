/*
 * Drives the root-only store of update records and installer logs against real temporary folders,
 * checking what is left on disk as well as the errors returned. Most tests open a store below a
 * temporary base, move a transaction on with Advance or prepare a log, then compare file bytes,
 * modes, owners and the folder's names. Failures are injected through the store's replaceable
 * write and rename steps, and a forked child is killed inside them to show what an interrupted
 * writer leaves. Access by other accounts is tried by running real programs under setpriv. The
 * transaction owner is set outside any store, so the fixture clears it before and after each test.
 */
#include "statestore/elevated_state_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "appupdate/privatesecurity.h"
#include "appupdate/updateerrors.h"
#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

// The same number is spelled out in the SID strings S-1-22-1-4242 further down, so both must
// change together. The accounts need not exist, as chown and setpriv take bare numbers.
constexpr uid_t kDesktopUser = 4242;
constexpr uid_t kStranger = 5151;
// 32 lower-case hex digits, the form the store accepts; the same digits with capitals are refused
// in a later test.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Root alone is not enough: the access probes run /usr/bin/setpriv by its full path, so a machine
// without it has to skip them.
bool CanSwitchAccounts() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// Whether uid can open path for reading (cat) and for appending (sh).
struct Access {
  bool read = false;
  bool write = false;
};
// Runs one small program per kind of access under the given uid, with supplementary groups
// dropped, and takes exit code 0 as success. The write probe is real: where it is allowed it
// appends an "x", or creates a missing file, so callers compare the content or look for the file
// afterwards.
Access AccessAs(uid_t uid, const fs::path& path) {
  const std::string id = std::to_string(uid);
  auto run = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"--reuid=" + id, "--regid=" + id, "--clear-groups"};
    args.insert(args.end(), tail.begin(), tail.end());
    auto r = platform::RunProcess(context::Context::Background(), "/usr/bin/setpriv", args);
    EXPECT_TRUE(r) << r.error().Message();
    // A program that could not be started counts as no access, which alone would satisfy the tests
    // expecting a refusal; the expectation above makes such a run fail.
    return r && r->exitCode == 0;
  };
  // Braces evaluate left to right, so cat runs before anything is appended. The path reaches sh as
  // $0 and is never parsed as shell text, whatever characters it holds.
  return {run({"/bin/cat", path.string()}), run({"/bin/sh", "-c", "printf x >> \"$0\"", path.string()})};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link put in place of a file or folder is reported as a link and not as its
// target.
struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Directory iteration has no fixed order; sorting lets callers compare the whole list, which also
// reveals leftover temporaries.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A transaction ready for its move to "replacing". Its stageFile is a full path in the user's
// home, so that a test can see the published record carry just the last part.
appupdate::Transaction Verified() {
  appupdate::Transaction t;
  t.replacementRequested = true;
  t.schemaVersion = 1;
  t.id = kID;
  t.installedVersion = "1.4.0";
  t.targetVersion = "1.5.0";
  t.generation = 7;
  t.artifactDigest = "sha256:" + std::string(64, 'a');
  t.artifactSignature = std::string(128, 'b');
  t.artifactKind = "msi";
  t.stageFile = "/home/desktop/.config/Ostrevale/Quorvantide/updates/transactions/" + kID + "/artifact.msi";
  t.state = "verified";
  return t;
}

class ElevatedStore : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, while TearDown still runs. The mode is set
  // outright so that the base does not depend on how TempDir made it: others may pass through, and
  // nobody but its owner may write.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the store is the elevated updater's; needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    appupdate::setTransactionOwner("");
  }
  void TearDown() override { appupdate::setTransactionOwner(""); }
  fs::path leaf() const { return dir_ / "Ostrevale/Quorvantide/updates"; }
  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded by
  // EXPECT and an empty store is handed back in its place.
  appupdate::ElevatedStateStore Open() {
    auto store = appupdate::openElevatedStateStore(dir_.path());
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : appupdate::ElevatedStateStore();
  }
  TempDir dir_;
};

// Under umask 077 a plain mkdir with 0755 would give 0700. Expecting exactly 0755 on each level
// shows that the modes do not depend on the umask of whoever started the updater.
TEST_F(ElevatedStore, FirstOpenCreatesTheFoldersAndAReopenAcceptsThem) {
  ::umask(077);
  {
    // The inner scope ends this store before the reopen below, which then meets folders that
    // already exist.
    auto store = Open();
    EXPECT_EQ(store.dir(), leaf());
  }
  ::umask(022);
  for (const char* rel : {"Ostrevale", "Ostrevale/Quorvantide", "Ostrevale/Quorvantide/updates"}) {
    struct stat st = StatOf(dir_ / rel);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
  }
  auto again = appupdate::openElevatedStateStore(dir_.path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Close());
}

TEST_F(ElevatedStore, TheKnownProgramDataFolderIsTheBase) {
  {
    // The known folder is given with a trailing "/." and dir() still equals the plain leaf path,
    // so this entry point tidies the path, while openElevatedStateStore refuses such a base.
    platform::testing::ScopedKnownFolders folders(
        [&](platform::KnownFolder) -> errors::Result<fs::path> { return dir_.path() / "."; });
    auto store = appupdate::OpenElevatedStateStore();
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(store->dir(), leaf());
  }
  // The first override ended with its scope, so this one is the sole answer. The message expected
  // below is the store's own and does not carry the folder error's text.
  platform::testing::ScopedKnownFolders none(
      [](platform::KnownFolder) -> errors::Result<fs::path> { return platform::ErrFolderUnavailable; });
  auto store = appupdate::OpenElevatedStateStore();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "appupdate: ProgramData path is unavailable");
}

// ProgramData reached through root's link (a /var kept elsewhere): the
// store lies where the link leads. Another account's link in a folder
// anyone may write leads nowhere.
TEST_F(ElevatedStore, TheKnownFolderIsFollowedThroughRootsLinks) {
  TempDir links;
  ASSERT_EQ(::chmod(links.path().c_str(), 0755), 0);
  // Made by root in a folder that root alone may write, which is the case where the link is
  // followed.
  fs::create_directory_symlink(dir_.path(), links / "programdata");
  {
    platform::testing::ScopedKnownFolders folders(
        [&](platform::KnownFolder) -> errors::Result<fs::path> { return links / "programdata"; });
    auto store = appupdate::OpenElevatedStateStore();
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(store->dir(), leaf());
  }
  ASSERT_EQ(::chmod(links.path().c_str(), 01777), 0);
  // lchown changes the link itself. The folder it leads to still belongs to root, so the refusal
  // below can come only from the link and the now world-writable, sticky folder around it.
  ASSERT_EQ(::lchown((links / "programdata").c_str(), kDesktopUser, kDesktopUser), 0);
  platform::testing::ScopedKnownFolders folders(
      [&](platform::KnownFolder) -> errors::Result<fs::path> { return links / "programdata"; });
  auto store = appupdate::OpenElevatedStateStore();
  ASSERT_FALSE(store);
  EXPECT_TRUE(errors::Is(store.error(), platform::ErrUnsafeFolder)) << store.error().Message();
}

TEST_F(ElevatedStore, RefusesFoldersThatSomebodyElseCanChange) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros inside need it; a failed one leaves just the lambda,
    // and the loop goes on with the case.
    std::function<void(const fs::path& base)> prepare;
    std::string folder;  // relative to the base; empty: no unsafe-folder error
    std::string reason;
  } cases[] = {
      {"foreign Ostrevale", [](const fs::path& b) {
         fs::create_directory(b / "Ostrevale");
         ASSERT_EQ(::chown((b / "Ostrevale").c_str(), kDesktopUser, kDesktopUser), 0);
       }, "Ostrevale", "is not owned by an administrator"},
      {"foreign Quorvantide", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale/Quorvantide");
         ASSERT_EQ(::chown((b / "Ostrevale/Quorvantide").c_str(), kDesktopUser, kDesktopUser), 0);
       }, "Ostrevale/Quorvantide", "is not owned by an administrator"},
      {"Quorvantide a link", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale");
         fs::create_directories(b / "elsewhere");
         fs::create_directory_symlink(b / "elsewhere", b / "Ostrevale/Quorvantide");
       }, "Ostrevale/Quorvantide", "is a link or not a folder"},
      {"leaf a file", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale/Quorvantide");
         std::ofstream(b / "Ostrevale/Quorvantide/updates") << "x";
       }, "Ostrevale/Quorvantide/updates", "is a link or not a folder"},
      {"leaf group-writable", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale/Quorvantide/updates");
         ASSERT_EQ(::chmod((b / "Ostrevale/Quorvantide/updates").c_str(), 0775), 0);
       }, "Ostrevale/Quorvantide/updates", "can be changed by a non-administrator"},
      {"leaf foreign", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale/Quorvantide/updates");
         ASSERT_EQ(::chown((b / "Ostrevale/Quorvantide/updates").c_str(), kDesktopUser, kDesktopUser), 0);
       }, "Ostrevale/Quorvantide/updates", "is not owned by an administrator"},
      // The intermediate folders are checked for their owner only.
      {"Quorvantide world-writable", [](const fs::path& b) {
         fs::create_directories(b / "Ostrevale/Quorvantide");
         ASSERT_EQ(::chmod((b / "Ostrevale/Quorvantide").c_str(), 0777), 0);
       }, "", ""},
  };
  for (const auto& c : cases) {
    // A new base per case, since each one lays out the same folder names with different owners,
    // modes or kinds.
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    c.prepare(base.path());
    auto store = appupdate::openElevatedStateStore(base.path());
    if (c.folder.empty()) {
      EXPECT_TRUE(store) << c.name << ": " << store.error().Message();
      continue;
    }
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(errors::Is(store.error(), appupdate::errElevatedStateUnsafe)) << c.name;
    // The full text is compared, so the error must name the very folder that was refused. For
    // "foreign Quorvantide" that is the base followed by Ostrevale/Quorvantide, not the leaf below
    // it.
    EXPECT_EQ(store.error().Message(), "appupdate: elevated update state folder is unsafe: " +
                                           (base.path() / c.folder).string() + " " + c.reason)
        << c.name;
  }
}

TEST_F(ElevatedStore, TheBaseMustBeAbsoluteAndClean) {
  // One fault of form each: empty, relative, a trailing slash, a "." part, a ".." part and a
  // doubled leading slash. All get the same error, and none is tidied up and used.
  for (const char* base : {"", "relative/base", "/var/lib/", "/var/./lib", "/var/x/../lib", "//var/lib"}) {
    auto store = appupdate::openElevatedStateStore(base);
    ASSERT_FALSE(store) << base;
    EXPECT_EQ(store.error().Message(), "appupdate: elevated state base is not absolute and clean") << base;
  }
}

TEST_F(ElevatedStore, AdvancePublishesTheRecordWithABareStageFile) {
  auto store = Open();
  appupdate::Transaction working = Verified();
  const std::string userPath = working.stageFile;
  ASSERT_TRUE(store.Advance(&working, "replacing"));
  EXPECT_EQ(working.state, "replacing");
  // The caller's transaction takes the new state but keeps its full path; the shortening to
  // "artifact.msi" happens in the published copy alone.
  EXPECT_EQ(working.stageFile, userPath);
  // Compared byte for byte: key order, two-space indent and the absence of a final newline are all
  // fixed here, so a change to the serializer shows up in this test.
  EXPECT_EQ(ReadFile(leaf() / (kID + ".json")),
            "{\n"
            "  \"replacementRequested\": true,\n"
            "  \"schemaVersion\": 1,\n"
            "  \"transactionID\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"installedVersion\": \"1.4.0\",\n"
            "  \"targetVersion\": \"1.5.0\",\n"
            "  \"generation\": 7,\n"
            "  \"artifactDigest\": \"sha256:" + std::string(64, 'a') + "\",\n"
            "  \"artifactSignature\": \"" + std::string(128, 'b') + "\",\n"
            "  \"artifactKind\": \"msi\",\n"
            "  \"stageFile\": \"artifact.msi\",\n"
            "  \"state\": \"replacing\"\n"
            "}");
  struct stat st = StatOf(leaf() / (kID + ".json"));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(store.Advance(&working, "installed"));
  EXPECT_NE(ReadFile(leaf() / (kID + ".json")).find("\"state\": \"installed\""), std::string::npos);
  // The second Advance replaced the record under the same name, and neither of the two left a
  // temporary file beside it.
  EXPECT_EQ(Names(leaf()), std::vector<std::string>{kID + ".json"});
}

TEST_F(ElevatedStore, AFailedAdvanceLeavesThePublishedAndTheWorkingRecord) {
  auto store = Open();
  appupdate::Transaction working = Verified();
  ASSERT_TRUE(store.Advance(&working, "replacing"));
  const std::string published = ReadFile(leaf() / (kID + ".json"));
  const appupdate::Transaction before = working;

  // "replacing" may go on to "installed", as the test above does, but not straight to "succeeded".
  // That this refusal left the working record alone is seen in the comparison with `before` in the
  // loop below.
  auto refused = store.Advance(&working, "succeeded");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "appupdate: invalid transaction transition from \"replacing\" to \"succeeded\"");

  const errors::Error broken = errors::New("disk gone");
  struct Case {
    const char* name;
    std::function<void(appupdate::ElevatedStateStore&)> inject;
    std::string message;
  } cases[] = {
      {"rename", [&](appupdate::ElevatedStateStore& s) {
         // Fails after the new bytes were written, at the moment of publishing. This error gets a
         // prefix, while that of a failed write is passed on as it is.
         s.steps.rename = [&](int, std::string_view, std::string_view) -> errors::Result<void> { return broken; };
       }, "appupdate: publish result file: disk gone"},
      {"write", [&](appupdate::ElevatedStateStore& s) {
         // Half of the bytes really reach the file before the error, so the case covers a partly
         // written temporary and not just an empty one.
         s.steps.write = [&](int fd, std::string_view bytes) -> errors::Result<void> {
           (void)::write(fd, bytes.data(), bytes.size() / 2);
           return broken;
         };
       }, "disk gone"},
  };
  for (const auto& c : cases) {
    // Puts the normal steps back first; otherwise the rename failure of the first case would still
    // be in place during the second.
    store.steps = {};
    c.inject(store);
    auto failed = store.Advance(&working, "installed");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(failed.error(), broken)) << c.name;
    EXPECT_EQ(working, before) << c.name;
    EXPECT_EQ(ReadFile(leaf() / (kID + ".json")), published) << c.name;
    // The temporary written before the failure must be gone too, not just the record unchanged.
    EXPECT_EQ(Names(leaf()), std::vector<std::string>{kID + ".json"}) << c.name;
  }

  appupdate::Transaction badID = Verified();
  // Capitals make the identifier invalid. The failing write of the last case is still injected, so
  // getting this message and not "disk gone" shows that the input is checked before anything is
  // written.
  badID.id = "0123456789ABCDEF0123456789ABCDEF";
  // The cast gives both elements one type; a bare nullptr would leave the list's type undeducible.
  for (appupdate::Transaction* t : {&badID, static_cast<appupdate::Transaction*>(nullptr)}) {
    auto invalid = store.Advance(t, "replacing");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().Message(), "appupdate: invalid transaction state update");
  }
}

TEST_F(ElevatedStore, OnlyTheTransactionOwnerReadsTheRecordAndNobodyElseChangesIt) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs setpriv to run as another account";
  struct Case {
    const char* name;
    std::string owner;
    // What kDesktopUser is expected to manage. With no owner set even reading fails; as the owner
    // it may read but still not write.
    Access desktop;
    std::string sddl;
  } cases[] = {
      {"no owner", "", {false, false}, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"desktop user", "S-1-22-1-4242", {true, false}, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-1-4242)"},
  };
  for (const auto& c : cases) {
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    // Has to come before Advance, which publishes the record with the access that the current
    // owner calls for. The last case's owner is cleared by TearDown.
    appupdate::setTransactionOwner(c.owner);
    EXPECT_EQ(appupdate::elevatedRecordSDDL(), c.sddl) << c.name;
    auto store = appupdate::openElevatedStateStore(base.path());
    ASSERT_TRUE(store) << store.error().Message();
    appupdate::Transaction working = Verified();
    ASSERT_TRUE(store->Advance(&working, "replacing")) << c.name;
    const fs::path record = store->dir() / (kID + ".json");
    // Taken before the probes: had any write been let through, the appended "x" would show in the
    // comparison after them.
    const std::string published = ReadFile(record);
    Access desktop = AccessAs(kDesktopUser, record);
    EXPECT_EQ(desktop.read, c.desktop.read) << c.name;
    EXPECT_EQ(desktop.write, c.desktop.write) << c.name;
    Access stranger = AccessAs(kStranger, record);
    EXPECT_FALSE(stranger.read) << c.name;
    EXPECT_FALSE(stranger.write) << c.name;
    EXPECT_EQ(ReadFile(record), published) << c.name;
    // The folder lets users list it and nobody but root add to it.
    Access folder = AccessAs(kDesktopUser, store->dir() / "planted");
    // Nothing named "planted" exists, so the read probe fails in any case and says nothing; the
    // write probe would have to create the file.
    EXPECT_FALSE(folder.write) << c.name;
    EXPECT_FALSE(fs::exists(store->dir() / "planted")) << c.name;
  }
}

// A writer killed at any point leaves the previous record or the new one.
TEST_F(ElevatedStore, AWriterKilledMidwayLeavesAWholeRecord) {
  // The two sides of the rename: with the new bytes half written, the old record must stand; once
  // the rename is done, the new one must.
  enum class At { kWriting, kRenamed };
  struct Case {
    const char* name;
    At at;
    std::string state;
  } cases[] = {{"while writing", At::kWriting, "replacing"}, {"after the rename", At::kRenamed, "installed"}};
  for (const auto& c : cases) {
    TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    auto opened = appupdate::openElevatedStateStore(base.path());
    ASSERT_TRUE(opened);
    appupdate::Transaction working = Verified();
    ASSERT_TRUE(opened->Advance(&working, "replacing"));
    const fs::path record = opened->dir() / (kID + ".json");
    const std::string old = ReadFile(record);

    // The child sends one byte when it has reached the chosen point, so the parent kills it there
    // and not at a guessed time.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child gets its own copy of the store and of `working`, so the steps replaced and the
    // state advanced there do not show in the parent.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Never returns: pause comes back after a handled signal, hence the loop, and SIGKILL is
      // what ends the child.
      auto signalAndWait = [&] {
        (void)!::write(ready[1], "k", 1);
        for (;;) ::pause();
      };
      if (c.at == At::kWriting) {
        // Stops with half the record written to the temporary file, before any rename, so the
        // published name still leads to the old content.
        opened->steps.write = [&](int fd, std::string_view bytes) -> errors::Result<void> {
          (void)!::write(fd, bytes.data(), bytes.size() / 2);
          signalAndWait();
          return errors::Ok();
        };
      } else {
        opened->steps.rename = [&](int dirfd, std::string_view from, std::string_view to) -> errors::Result<void> {
          // Does the real rename and then stops before Advance can finish. _exit ends the child at
          // once, without running the test program's exit handlers a second time.
          if (auto r = platform::ReplaceAt(dirfd, from, to); !r) ::_exit(3);
          signalAndWait();
          return errors::Ok();
        };
      }
      (void)opened->Advance(&working, "installed");
      ::_exit(2);
    }
    ::close(ready[1]);
    char got = 0;
    // If the child ends before reaching its point, the last write end closes and read returns 0,
    // failing here instead of hanging. That needs the parent to have closed its own write end
    // first.
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << c.name;
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the signal ended the child; an exit with 2 or 3 would mean that Advance
    // returned or the rename failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;

    const std::string now = ReadFile(record);
    if (c.at == At::kWriting) {
      EXPECT_EQ(now, old) << c.name;
    } else {
      // The pattern includes the closing brace, so a record cut off after its state would not
      // pass.
      EXPECT_NE(now.find("\"state\": \"" + c.state + "\"\n}"), std::string::npos) << c.name << ": " << now;
    }
    appupdate::Transaction read;
    EXPECT_TRUE(appupdate::unmarshalStrict(now, read)) << c.name;
    EXPECT_EQ(read.state, c.state) << c.name;

    // The next run clears what the killed writer left, and only that.
    std::ofstream(opened->dir() / (kID + "-" + std::string(32, 'c') + ".msi.log")) << "log";
    // Ends in .tmp but lacks the form of the store's own temporaries, so the cleanup has to leave
    // it.
    std::ofstream(opened->dir() / ".draft.tmp") << "not ours";
    auto next = appupdate::openElevatedStateStore(base.path());
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->RemoveStaleTemporaries()) << c.name;
    // The order is that of Names: "." sorts before "0", and "-" before ".", which puts the log
    // ahead of the record. The killed writer's temporary is absent from the list.
    EXPECT_EQ(Names(next->dir()), (std::vector<std::string>{".draft.tmp", kID + "-" + std::string(32, 'c') + ".msi.log",
                                                            kID + ".json"}))
        << c.name;
    EXPECT_EQ(ReadFile(record), now) << c.name;
  }
}

TEST_F(ElevatedStore, TheDiagnosticLogKeepsItsLastMegabyte) {
  auto store = Open();
  // 16 digits instead of 32, so no log is made.
  auto bad = store.PrepareDiagnosticLog("0123456789abcdef");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "appupdate: invalid diagnostic log request");

  // Distinct content at every offset, so that a wrong cut shows.
  auto content = [](std::size_t size) {
    std::string out;
    out.reserve(size);
    // Writes "0\n1\n2\n" and so on, then trims to the exact size, since the last number may run
    // past it.
    for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + "\n";
    out.resize(size);
    return out;
  };
  struct Case {
    const char* name;
    std::size_t size;
    // The offset from which content survives, size minus 1048576 but not below 0: 3145728 bytes
    // keep those from 2097152 on, and 1048577 bytes lose just the first.
    std::size_t keptFrom;
  } cases[] = {
      {"3 MiB", 3 * 1048576, 2 * 1048576},
      {"1 MiB and a byte", 1048577, 1},
      {"exactly 1 MiB", 1048576, 0},
      {"empty", 0, 0},
  };
  for (const auto& c : cases) {
    auto log = store.PrepareDiagnosticLog(kID);
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ(log->path.parent_path(), leaf());
    const std::string name = log->path.filename().string();
    // 32 digits of the transaction, a dash, 32 digits of the log's own and the 8 characters of
    // ".msi.log" make 73.
    ASSERT_EQ(name.size(), 32 + 1 + 32 + 8u) << name;
    EXPECT_TRUE(name.starts_with(kID + "-") && name.ends_with(".msi.log")) << name;
    // Offset 33 skips the identifier and its dash, landing on the part that belongs to this log.
    EXPECT_TRUE(appupdate::isLowerHex(name.substr(33, 32), 16)) << name;
    struct stat st = StatOf(log->path);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string written = content(c.size);
    // Truncating writes into the file already there, as an installer would, so the owner and mode
    // that finish() insists on stay as prepared.
    std::ofstream(log->path, std::ios::binary | std::ios::trunc) << written;
    auto finished = log->finish();
    ASSERT_TRUE(finished) << c.name << ": " << finished.error().Message();
    EXPECT_EQ(ReadFile(log->path), written.substr(c.keptFrom)) << c.name;
  }
}

TEST_F(ElevatedStore, TheDiagnosticLogIsRefusedWhenReplacedOrOpened) {
  const std::string kept = "installer output\n";
  struct Case {
    const char* name;
    // Gets the log and a second file outside the store. It runs after the log was written, so
    // whatever it swaps in is what finish() meets.
    std::function<void(const fs::path& log, const fs::path& other)> tamper;
    std::string message;
  } cases[] = {
      {"a link", [](const fs::path& log, const fs::path& other) {
         fs::remove(log);
         fs::create_symlink(other, log);
       }, "appupdate: diagnostic log is not a single regular file"},
      {"a hard link", [](const fs::path& log, const fs::path& other) { fs::create_hard_link(log, other.parent_path() / "second"); },
       "appupdate: diagnostic log is not a single regular file"},
      {"a folder", [](const fs::path& log, const fs::path&) {
         fs::remove(log);
         fs::create_directory(log);
       }, "appupdate: diagnostic log is not a single regular file"},
      {"readable by others", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::chmod(log.c_str(), 0644), 0); },
       "appupdate: diagnostic log is not administrator-only"},
      {"given away", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::chown(log.c_str(), kDesktopUser, 0), 0); },
       "appupdate: diagnostic log is not administrator-only"},
  };
  for (const auto& c : cases) {
    auto store = Open();
    auto log = store.PrepareDiagnosticLog(kID);
    ASSERT_TRUE(log) << log.error().Message();
    const fs::path other = dir_ / "other.log";
    // At 2 MiB it is over the limit, so a finish() that followed the link would cut it to 1 MiB;
    // the size check after the refusal would show that.
    std::ofstream(other, std::ios::binary | std::ios::trunc) << std::string(2 * 1048576, 'o');
    std::ofstream(log->path, std::ios::binary) << kept;
    c.tamper(log->path, other);
    auto finished = log->finish();
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error().Message(), c.message) << c.name;
    EXPECT_EQ(fs::file_size(other), 2u * 1048576) << c.name;
    // Clears the tampered log together with its folder, so the next case's Open builds the leaf
    // anew. A link is removed as a link, its target untouched.
    fs::remove_all(leaf());
    fs::remove(other);
  }
}

// Each updater run keeps the records and logs of the last few attempts
// (by their files' times) and removes those of earlier ones; files of any
// other name, and what is not a regular file, stay.
TEST_F(ElevatedStore, EarlierAttemptsArePrunedToTheLastFew) {
  auto store = Open();
  // 31 letters and one digit give a valid 32-digit identifier as long as i stays between 0 and 9.
  auto id = [](int i) { return std::string(31, 'a') + static_cast<char>('0' + i); };
  const std::string part(32, 'b');
  for (int i = 0; i < 7; ++i) {
    for (const std::string& name : {id(i) + ".json", id(i) + "-" + part + ".msi.log"}) {
      std::ofstream(leaf() / name) << "x";
      // Attempt i was changed i minutes after the first; attempt 0 last of all.
      const time_t at = 1'700'000'000 + (i == 0 ? 600 : i * 60);
      const timespec when[2] = {{at, 0}, {at, 0}};
      // The stream above is a temporary, closed at the end of its statement; a later flush would
      // otherwise overwrite the time set here.
      ASSERT_EQ(::utimensat(AT_FDCWD, (leaf() / name).c_str(), when, 0), 0);
    }
  }
  std::ofstream(leaf() / "notes.txt") << "kept";
  // Named like a record but a folder, and newer than all the attempts. It must stay without using
  // up one of the three places, or attempt 5 would be missing below.
  fs::create_directory(leaf() / (id(8) + ".json"));
  ASSERT_TRUE(store.PruneEarlierAttempts(3));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(leaf())) left.insert(entry.path().filename().string());
  // A record and its log share an identifier and count as one attempt: three attempts keep six
  // files, next to the two entries that pruning must not touch.
  EXPECT_EQ(left, (std::set<std::string>{id(0) + ".json", id(0) + "-" + part + ".msi.log", id(6) + ".json",
                                         id(6) + "-" + part + ".msi.log", id(5) + ".json",
                                         id(5) + "-" + part + ".msi.log", "notes.txt", id(8) + ".json"}));
  ASSERT_TRUE(store.Close());
}

TEST_F(ElevatedStore, AClosedStoreDoesNothing) {
  auto store = Open();
  auto log = store.PrepareDiagnosticLog(kID);
  ASSERT_TRUE(log);
  // Over the 1 MiB limit, so a finish() that still worked after Close would visibly shorten it.
  const std::string big(2 * 1048576, 'l');
  std::ofstream(log->path, std::ios::binary) << big;
  ASSERT_TRUE(store.Close());
  // The path can still be asked for after Close, although the operations below are refused.
  EXPECT_EQ(store.dir(), leaf());

  // The log was prepared while the store was open, yet its finish() sees the later Close and
  // leaves the file at full length.
  auto finished = log->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message(), "appupdate: diagnostic store is closed");
  EXPECT_EQ(ReadFile(log->path), big);

  appupdate::Transaction working = Verified();
  auto advanced = store.Advance(&working, "replacing");
  ASSERT_FALSE(advanced);
  // A closed store gives the same message as an invalid transaction, so callers cannot tell the
  // two apart by the text.
  EXPECT_EQ(advanced.error().Message(), "appupdate: invalid transaction state update");
  auto again = store.PrepareDiagnosticLog(kID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "appupdate: invalid diagnostic log request");
  EXPECT_FALSE(fs::exists(leaf() / (kID + ".json")));
}

// The bound is each owner's: however many attempts other accounts made
// since, an owner's result waits for its next start.
TEST_F(ElevatedStore, EachOwnersAttemptsArePrunedApart) {
  auto store = Open();
  auto id = [](int i) { return std::string(31, 'c') + static_cast<char>('0' + i); };
  // Attempt 0 is 4343's, the earliest; 1 to 6 are 4242's, later each.
  for (int i = 0; i < 7; ++i) {
    const fs::path record = leaf() / (id(i) + ".json");
    std::ofstream(record) << "x";
    int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The named reader on the record is what tells whose attempt it is. In the earlier pruning
    // test no file has one, and all attempts there share one bound.
    ASSERT_TRUE(platform::GrantNamedReaders(fd, {static_cast<uid_t>(i == 0 ? 4343 : 4242)}));
    ::close(fd);
    const time_t at = 1'700'000'000 + i * 60;
    const timespec when[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), when, 0), 0);
  }
  // 4242 has six attempts and keeps 4, 5 and 6. The single one of 4343 is the oldest of all and
  // would be the first to go under a common bound.
  ASSERT_TRUE(store.PruneEarlierAttempts(3));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(leaf())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{id(0) + ".json", id(4) + ".json", id(5) + ".json", id(6) + ".json"}));
  ASSERT_TRUE(store.Close());
}

// A plain TEST without the fixture: descriptors are only translated here, so it needs neither root
// nor a folder.
TEST(ElevatedDescriptors, BecomeModesAndNamedReaders) {
  struct Case {
    std::string sddl;
    bool folder;
    mode_t mode;
    // Accounts granted FR by their SID. They are listed apart from the mode, which stays 0600 for
    // a file even when there is such a reader.
    std::vector<uid_t> readers;
  } cases[] = {
      {"O:BA", true, 0755, {}},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", true, 0755, {}},
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, 0600, {}},
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-22-1-4242)", false, 0600, {4242}},
  };
  for (const auto& c : cases) {
    auto d = appupdate::convertDescriptor(c.sddl, c.folder);
    ASSERT_TRUE(d) << c.sddl;
    EXPECT_EQ(d->mode, c.mode) << c.sddl;
    EXPECT_EQ(d->readers, c.readers) << c.sddl;
  }
  // In turn: another owner than BA, no P flag, full access for BU, a SID under S-1-22-2 instead of
  // S-1-22-1, a deny entry and a missing closing bracket. Anything outside the known forms is an
  // error, never a looser or partial result.
  for (std::string bad : {"O:SY", "O:BAD:(A;;FA;;;SY)", "O:BAD:P(A;;FA;;;BU)", "O:BAD:P(A;;FR;;;S-1-22-2-4242)",
                          "O:BAD:P(D;;FA;;;SY)", "O:BAD:P(A;;FA;;;SY"}) {
    auto d = appupdate::convertDescriptor(bad, false);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Message(), "appupdate: unsupported security descriptor \"" + bad + "\"");
  }
}

}  // namespace
