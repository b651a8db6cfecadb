/*
 * Drives the start-up reconciliation with real folders, records, locks and processes. A typical
 * test lays the user's record and package, publishes the updater's result or leaves it out, calls
 * Consume with the version said to be running, and compares the outcome, the record read back and
 * the package's presence. The store holds nothing but two paths, so what one call leaves for the
 * next lies on disk, and a second call stands for the next start. Other tests call the elevated
 * record's reader and the package removal directly. The suite has to run as root: files it
 * publishes must count as an administrator's, and some are given away with chown.
 */
#include "appupdate/successstore.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "appupdate/elevatedrecord.h"
#include "appupdate/handover.h"
#include "appupdate/privatefiles.h"
#include "appupdate/transaction.h"
#include "appupdate/updateerrors.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/privatefile_seam.h"
#include "platform/testing/tempdir.h"
#include "testsupport/waits.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;

// The identifiers name both the transaction folder and the result file. Their order matters where
// several transactions wait: TwoConfirmedTransactionsAreToldOneStartEach expects kA to be told
// before k1.
constexpr const char* kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kF = "ffffffffffffffffffffffffffffffff";
constexpr const char* k1 = "11111111111111111111111111111111";

// The common starting point: a verified 1.4.0 to 1.5.0 update of generation 7 that was handed over
// but has no outcome yet. User record and result are both derived from it, so they describe the
// same update unless a test changes a field.
Transaction Record(const std::string& id) {
  Transaction t;
  t.replacementRequested = true;
  t.schemaVersion = 1;
  t.id = id;
  t.installedVersion = "1.4.0";
  t.targetVersion = "1.5.0";
  t.generation = 7;
  // 64 hex digits are the 32 bytes of a SHA-256 digest, so the value has a well-formed shape
  // although no package hashes to it.
  t.artifactDigest = "sha256:" + std::string(64, 'c');
  t.artifactSignature = std::string(128, 'd');
  t.artifactKind = "msi";
  t.stageFile = "artifact.msi";
  t.state = "verified";
  return t;
}

// A file that cannot be opened gives an empty string, not an error; in OnDisk that surfaces as a
// failed parse.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts an outcome on one line so that a single comparison covers its three parts: a plain success
// is "1.5.0|found|", nothing to report is "|none|". An error that joins several causes keeps its
// line breaks.
std::string Text(const StartupOutcome& o) {
  return o.version + "|" + (o.found ? "found" : "none") + "|" + (o.error ? o.error->Message() : "");
}

// Keeps the user's tree and the updater's tree apart under one temporary folder, so a test can
// change either side alone.
class Reconciliation : public ::testing::Test {
 protected:
  // The updater's folder is made with ordinary permissions, the user's with the private-folder
  // primitive. A failed assertion here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(elevated());
    ASSERT_TRUE(makePrivateDirectory(root()));
  }
  fs::path root() const { return dir_ / "config/updates/transactions"; }
  fs::path elevated() const { return dir_ / "programdata/updates"; }
  // Built anew from the two paths, so nothing but the disk carries over between calls.
  FileSuccessStore Store() const { return {root(), elevated()}; }

  // The user's record and its package, as the download leaves them.
  void Lay(const Transaction& t) {
    // The assertions in this helper leave only the helper, not the calling test. Loops that reuse
    // an identifier remove its folder first, which also clears the told mark of the case before.
    auto folder = root() / t.id;
    ASSERT_TRUE(createPrivateDirectory(folder));
    ASSERT_TRUE(writeTransactionRecord(folder, t));
    // The package gets this name whatever t.stageFile says; AStageFileOutsideTheFolderIsNotDeleted
    // relies on the two differing.
    auto package = createPrivateFile(folder / "artifact.msi");
    ASSERT_TRUE(package);
    ASSERT_TRUE(platform::WriteAll(package->get(), "MSI"));
  }
  // The updater's result record: owned by root, readable by the user.
  void Publish(const std::string& id, const std::string& bytes, mode_t mode = 0644) {
    // Opening truncates, so publishing again replaces the earlier result. The mode is set
    // explicitly afterwards because the umask would otherwise shape it. The file belongs to the
    // account that runs the test.
    auto path = elevated() / (id + ".json");
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
  }
  // Publishes a well-formed result; the overload taking bytes exists for damaged or otherwise
  // unusual ones.
  void Publish(const Transaction& t) { Publish(t.id, encodeTransaction(t)); }
  // Parses strictly, so a damaged record fails the test here. It uses EXPECT because the ASSERT
  // macros return without a value and cannot stand in a function that returns one.
  Transaction OnDisk(const std::string& id) {
    Transaction t;
    EXPECT_TRUE(unmarshalStrict(Read(root() / id / "transaction.json"), t));
    return t;
  }
  bool PackageKept(const std::string& id) { return fs::exists(root() / id / "artifact.msi"); }

  platform::testing::TempDir dir_;
};

// The program may start before any update was ever downloaded, so an absent folder must not become
// an error.
TEST(ReconciliationFolders, NoTransactionsFolderIsNothingToReport) {
  platform::testing::TempDir dir;
  EXPECT_EQ(Text(FileSuccessStore{dir / "missing", dir / "elevated"}.Consume("1.4.0")), "|none|");
}

// The path exists but cannot be listed. The error must not match ErrPreviousUpdateFailed, or a
// caller testing for it would announce a failed update that never took place.
TEST(ReconciliationFolders, AFileInPlaceOfTheFolderIsAListingError) {
  platform::testing::TempDir dir;
  std::ofstream(dir / "transactions") << "not a folder";
  auto outcome = FileSuccessStore{dir / "transactions", dir / "elevated"}.Consume("1.4.0");
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.found);
  EXPECT_FALSE(errors::Is(*outcome.error, ErrPreviousUpdateFailed));
  EXPECT_TRUE(outcome.error->Message().starts_with("appupdate: list transactions ")) << outcome.error->Message();
}

// After a real failed update, or none at all, a process of the user
// rewrites its own record into a state only the updater reaches. Without a
// matching administrators' result behind it, that is a hand-over without a
// result: told as a failure, never as a success or a restart.
TEST_F(Reconciliation, AUserRecordInAnUpdatersStateCountsOnlyWithItsResult) {
  // Applies the state first and the change second, so a case can alter further fields of the same
  // record.
  auto forged = [](std::string state, auto change) {
    Transaction r = Record(kA);
    r.state = std::move(state);
    change(r);
    return r;
  };
  // The genuine result of a failed installation, still with generation 7 and target 1.5.0. The
  // cases using it change one of these in the user's record, for example generation 8 against 7,
  // so the two no longer match.
  Transaction failedResult = Record(kA);
  failedResult.state = "failed";
  failedResult.failureStage = "msi-install";
  failedResult.failureCode = 1603;
  // The two causes differ in what lies in the updater's folder: a result that does not match the
  // record is invalid, no file at all is missing. With the folder unknown neither can be said, and
  // the first line stands alone.
  const std::string kInvalid = "|none|appupdate: previous update failed\nappupdate: protected update result is invalid";
  const std::string kMissing = "|none|appupdate: previous update failed\nappupdate: protected update result is missing";
  struct Case {
    const char* name;
    Transaction user;
    std::optional<Transaction> result;
    bool elevatedRoot;  // whether the store knows the updater's folder
    std::string told;
  } cases[] = {
      {"awaiting with a restart, other generation, after 1603",
       forged("awaiting-confirmation", [](Transaction& r) { r.restartRequired = true; r.generation = 8; }),
       failedResult, true, kInvalid},
      {"awaiting, target the running version, after 1603",
       forged("awaiting-confirmation", [](Transaction& r) { r.targetVersion = "1.4.0"; }), failedResult, true,
       kInvalid},
      {"awaiting with a restart, no result", forged("awaiting-confirmation", [](Transaction& r) { r.restartRequired = true; }),
       std::nullopt, true, kMissing},
      {"installed, target the running version, no result",
       forged("installed", [](Transaction& r) { r.targetVersion = "1.4.0"; }), std::nullopt, true, kMissing},
      {"failed, relaunch stage, target the running version, no result",
       forged("failed", [](Transaction& r) { r.targetVersion = "1.4.0"; r.failureStage = "relaunch"; }),
       std::nullopt, true, kMissing},
      {"awaiting, target the running version, the updater's folder unknown",
       forged("awaiting-confirmation", [](Transaction& r) { r.targetVersion = "1.4.0"; }), std::nullopt, false,
       "|none|appupdate: previous update failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes record, package and told mark; a mark left from the case before would silence this
    // one. Removing a result that does not exist is no error.
    fs::remove_all(root() / kA);
    fs::remove(elevated() / (std::string(kA) + ".json"));
    Lay(c.user);
    if (c.result) Publish(*c.result);
    // An empty path is how the store is told that the updater's folder is unknown.
    FileSuccessStore store{root(), c.elevatedRoot ? elevated() : fs::path()};
    EXPECT_EQ(Text(store.Consume("1.4.0")), c.told);
    // The second start must be silent although the user's record still names a state that would
    // otherwise have to be explained.
    EXPECT_EQ(Text(store.Consume("1.4.0")), "|none|");
    EXPECT_TRUE(OnDisk(kA).failureReported);
    EXPECT_NE(OnDisk(kA).state, "succeeded");
  }
}

TEST_F(Reconciliation, EachOutcomeOnceByTheRules) {
  // Builds the updater's result for the same update: identity, generation, target and digest stay
  // as in Record, so it is accepted and its state decides.
  auto with = [](std::string state, bool restart = false, std::string stage = "", std::int64_t code = 0) {
    Transaction r = Record(kA);
    r.state = std::move(state);
    r.restartRequired = restart;
    r.failureStage = std::move(stage);
    r.failureCode = code;
    return r;
  };
  // The running version decides together with the result. For an update from 1.4.0 to 1.5.0, an
  // awaiting result is a success when 1.5.0 runs; when 1.4.0 runs it is a pending restart if one
  // was asked for, and otherwise silent. Version 1.3.0 is neither end of the update, so the record
  // is left alone.
  struct Case {
    const char* name;
    Transaction user;
    std::optional<Transaction> result;  // the updater's record
    const char* current;
    // Both starts use the same running version. A pending restart is repeated because it still
    // stands in the way of the new version; the other outcomes fall silent on the second start.
    std::string first, second;          // the two reports
    // May differ from what was told: a failed relaunch is told as a success, yet the record keeps
    // "failed". A hand-over without a result stays "verified", since there is no updater's state
    // to take over.
    std::string stateAfter;             // the user's record on disk
    // Set as well for the failed relaunch, although it was told as a success: the state "failed"
    // alone would not show that the outcome has been dealt with.
    bool reportedAfter;
    // The package stays while the outcome is open, as with a pending restart, and goes once it is
    // settled, on success and failure alike.
    bool packageKept;
  } cases[] = {
      {"restart pending", Record(kA), with("awaiting-confirmation", true), "1.4.0",
       "1.5.0|found|appupdate: Windows restart required", "1.5.0|found|appupdate: Windows restart required",
       "verified", false, true},
      {"confirmed", Record(kA), with("awaiting-confirmation"), "1.5.0", "1.5.0|found|", "|none|", "succeeded", false,
       false},
      {"confirmed after a restart", Record(kA), with("awaiting-confirmation", true), "1.5.0", "1.5.0|found|",
       "|none|", "succeeded", false, false},
      {"handed over, no result", Record(kA), std::nullopt, "1.4.0",
       "|none|appupdate: previous update failed\nappupdate: protected update result is missing", "|none|",
       "verified", true, false},
      {"installer failed", Record(kA), with("failed", false, "msi-install", 1603), "1.4.0",
       "|none|appupdate: previous update failed", "|none|", "failed", true, false},
      {"installed, old version runs, no restart asked", Record(kA), with("awaiting-confirmation"), "1.4.0", "|none|",
       "|none|", "verified", false, true},
      {"another version runs", Record(kA), std::nullopt, "1.3.0", "|none|", "|none|", "verified", false, true},
      // The update is installed and runs; only the updater's own restart of it failed.
      {"only the relaunch failed", Record(kA), with("failed", false, "relaunch", 5), "1.5.0", "1.5.0|found|",
       "|none|", "failed", true, false},
      // The updater was killed between recording the installation and its end.
      {"installed, the new version runs", Record(kA), with("installed"), "1.5.0", "1.5.0|found|", "|none|",
       "succeeded", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / kA);
    fs::remove(elevated() / (std::string(kA) + ".json"));
    Lay(c.user);
    if (c.result) Publish(*c.result);
    EXPECT_EQ(Text(Store().Consume(c.current)), c.first);
    EXPECT_EQ(Text(Store().Consume(c.current)), c.second);
    auto after = OnDisk(kA);
    EXPECT_EQ(after.state, c.stateAfter);
    EXPECT_EQ(after.failureReported, c.reportedAfter);
    EXPECT_EQ(PackageKept(kA), c.packageKept);
  }
}

// Once told, a process of the user rewrites the record back to what the
// hand-over left ("verified", marked for replacement, nothing reported);
// the administrators' result behind it is unchanged. The outcome was told
// and stays told.
TEST_F(Reconciliation, ARecordRewrittenAfterItsOutcomeWasToldTellsNothing) {
  // Returns an optional so that a case without a result can pass nullopt in the same field.
  auto result = [](std::string state, std::string stage = "", std::int64_t code = 0) {
    Transaction r = Record(kA);
    r.state = std::move(state);
    r.failureStage = std::move(stage);
    r.failureCode = code;
    return std::optional<Transaction>(r);
  };
  struct Case {
    const char* name;
    std::optional<Transaction> result;
    const char* current;
    std::string told;
  } cases[] = {
      {"installed and confirmed", result("awaiting-confirmation"), "1.5.0", "1.5.0|found|"},
      {"installed, the updater killed before its end", result("installed"), "1.5.0", "1.5.0|found|"},
      {"installer failed", result("failed", "msi-install", 1603), "1.4.0", "|none|appupdate: previous update failed"},
      {"only the relaunch failed", result("failed", "relaunch", 5), "1.5.0", "1.5.0|found|"},
      {"handed over, no result", std::nullopt, "1.4.0",
       "|none|appupdate: previous update failed\nappupdate: protected update result is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / kA);
    fs::remove(elevated() / (std::string(kA) + ".json"));
    Lay(Record(kA));
    if (c.result) Publish(*c.result);
    EXPECT_EQ(Text(Store().Consume(c.current)), c.told);
    // Replaces only the record; the rest of the folder, the told mark included, stays. Record and
    // result are then the same as before the first call, so without the mark the outcome would be
    // told a second time.
    ASSERT_TRUE(replaceTransactionRecord(root() / kA, Record(kA)));
    // Shows that the rewrite took effect. Otherwise the silence below could come from the state
    // the first call had written.
    EXPECT_EQ(OnDisk(kA).state, "verified");
    EXPECT_FALSE(OnDisk(kA).failureReported);
    EXPECT_EQ(Text(Store().Consume(c.current)), "|none|");
    // Asked once more, because the silent pass itself must not undo the mark.
    EXPECT_EQ(Text(Store().Consume(c.current)), "|none|");
  }
}

// The user's record is read up to 1 MiB, 1048576 bytes: one byte more and
// it is passed over.
TEST_F(Reconciliation, AUserRecordOfAtMostOneMebibyteIsRead) {
  // Without a published result, a record that is read gives the missing-result failure and one
  // that is passed over gives nothing, so the report shows which happened.
  const struct {
    std::size_t size;
    std::string told;
  } cases[] = {
      {1048576, "|none|appupdate: previous update failed\nappupdate: protected update result is missing"},
      {1048577, "|none|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(root() / kA);
    Lay(Record(kA));
    const fs::path record = root() / kA / "transaction.json";
    std::string bytes = Read(record);
    // White space after a JSON value is allowed, so the padded record still parses and its size
    // alone decides. A record of 600 bytes, say, gets 1047976 spaces to reach 1048576.
    bytes.append(c.size - bytes.size(), ' ');
    ASSERT_TRUE(fs::remove(record));
    // Written directly, since the record writer encodes a transaction and would drop the padding.
    // Mode 0600 keeps the file private, so that it is not turned away for its permissions.
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::WriteAll(fd, bytes));
    ::close(fd);
    EXPECT_EQ(Text(Store().Consume("1.4.0")), c.told);
  }
}

// Shows which fields cross over from the result: state, failure stage and failure code. The
// hand-over flag, stage file and signature differ here on purpose; they neither prevent the match
// nor reach the user's record.
TEST_F(Reconciliation, TheFailedRecordKeepsTheUpdatersStageAndCode) {
  Transaction user = Record(kA);
  user.replacementRequested = false;
  Lay(user);
  Transaction result = user;
  result.state = "failed";
  result.failureStage = "msi-install";
  result.failureCode = 1603;
  result.replacementRequested = true;
  result.stageFile = "elsewhere.msi";
  result.artifactSignature = std::string(128, 'e');
  Publish(result);
  EXPECT_EQ(Text(Store().Consume("1.4.0")), "|none|appupdate: previous update failed");
  Transaction want = user;
  want.state = "failed";
  want.failureStage = "msi-install";
  want.failureCode = 1603;
  want.failureReported = true;
  // Compares the whole file, not single fields, so a further value copied from the result would
  // show.
  EXPECT_EQ(Read(root() / kA / "transaction.json"), encodeTransaction(want));
}

// Version 1.5.0 runs and the user's record awaits confirmation, which by themselves look like a
// success. The result has to be adopted before that judgement, and a failure in the installer
// stage then wins.
TEST_F(Reconciliation, AnAwaitingRecordTakesTheUpdatersFailureFirst) {
  Transaction user = Record(kA);
  user.state = "awaiting-confirmation";
  Lay(user);
  Transaction result = user;
  result.state = "failed";
  result.failureStage = "msi-install";
  result.failureCode = 1603;
  Publish(result);
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "|none|appupdate: previous update failed");
  EXPECT_EQ(OnDisk(kA).state, "failed");
}

TEST_F(Reconciliation, ResultsThatDoNotDescribeTheTransactionAreNotAdopted) {
  // Starts from a result that would be told as "1.5.0|found|" with 1.5.0 running, so the one
  // change each case makes is what turns it away.
  auto tweak = [](auto change) {
    Transaction r = Record(kA);
    r.state = "awaiting-confirmation";
    change(r);
    return encodeTransaction(r);
  };
  // The cases cover three grounds for refusal: a field that must match the user's record, a state
  // that a result may not carry, and text that strict decoding rejects.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"other generation", tweak([](Transaction& r) { r.generation = 8; })},
      {"other target", tweak([](Transaction& r) { r.targetVersion = "1.6.0"; })},
      {"other digest", tweak([](Transaction& r) { r.artifactDigest = "sha256:" + std::string(64, 'e'); })},
      {"state succeeded", tweak([](Transaction& r) { r.state = "succeeded"; })},
      {"state verified", tweak([](Transaction& r) { r.state = "verified"; })},
      {"duplicate key", "{\"state\": \"failed\", \"state\": \"failed\"}"},
      {"trailing value", tweak([](Transaction&) {}) + " {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old result need not be removed, because Publish overwrites it.
    fs::remove_all(root() / kA);
    Lay(Record(kA));
    Publish(kA, c.bytes);
    EXPECT_EQ(Text(Store().Consume("1.5.0")),
              "|none|appupdate: previous update failed\nappupdate: protected update result is invalid");
    // Nothing of a refused result may reach the user's record, not even its state.
    EXPECT_EQ(OnDisk(kA).state, "verified");
  }
}

// An attempt the running version has moved past (its updater never ran,
// or failed untold) is put away silently with its package, never kept for
// ever; one the running version has not passed is still told.
TEST_F(Reconciliation, AnAttemptTheRunningVersionPassedIsPutAwaySilently) {
  // With 1.6.0 running, this attempt at 1.5.0 is behind. It has no result and would count as a
  // failed hand-over if its version were not compared.
  Lay(Record(kA));
  Transaction failed = Record(kF);
  Lay(failed);
  // The user's copy was laid before these changes, so it is still "verified" and only the result
  // knows of the failure.
  failed.state = "failed";
  failed.failureStage = "installer";
  failed.failureCode = 1603;
  Publish(failed);
  Transaction later = Record(k1);
  // This attempt starts from the running 1.6.0 and aims at 1.7.0, so it has not been passed and
  // its missing result is news.
  later.installedVersion = "1.6.0";
  later.targetVersion = "1.7.0";
  Lay(later);
  EXPECT_EQ(Text(Store().Consume("1.6.0")),
            "|none|appupdate: previous update failed\n"
            "appupdate: protected update result is missing");
  // All three are settled in one call although only k1's failure was told; none is left for a
  // later start.
  for (const char* id : {kA, kF, k1}) {
    EXPECT_TRUE(OnDisk(id).failureReported) << id;
    EXPECT_FALSE(PackageKept(id)) << id;
  }
  EXPECT_EQ(Text(Store().Consume("1.6.0")), "|none|");
}

// Both transactions lead from 1.4.0 to 1.5.0. If failures were weighed as they come up in the
// listing, the missing result of kF would be told in place of the success of k1.
TEST_F(Reconciliation, AStaleAttemptNeverHidesTheConfirmedSuccess) {
  // The failed hand-over sorts first; the retry of the same update succeeded.
  Lay(Record(kF));
  Transaction retry = Record(k1);
  Lay(retry);
  retry.state = "awaiting-confirmation";
  Publish(retry);
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "1.5.0|found|");
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "|none|");
  EXPECT_EQ(OnDisk(k1).state, "succeeded");
  // Settled in the same pass as the success, so the stale attempt cannot come up as a failure at a
  // later start.
  EXPECT_TRUE(OnDisk(kF).failureReported);
  EXPECT_FALSE(PackageKept(kF));
  EXPECT_FALSE(PackageKept(k1));
}

// Different installed versions make these two separate changes, so neither stands for the other.
// One call reports one outcome, and the second stays untouched for the next start.
TEST_F(Reconciliation, TwoConfirmedTransactionsAreToldOneStartEach) {
  for (const char* id : {kA, k1}) {
    Transaction t = Record(id);
    // Compares pointers, not text. That works because the loop variable holds a copy of the very
    // pointer kA.
    t.installedVersion = id == kA ? "1.4.0" : "1.3.0";
    Lay(t);
    t.state = "awaiting-confirmation";
    Publish(t);
  }
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "1.5.0|found|");
  EXPECT_EQ(OnDisk(kA).state, "succeeded");
  // Still open: the first call must not settle a success it did not tell.
  EXPECT_EQ(OnDisk(k1).state, "verified");
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "1.5.0|found|");
  EXPECT_EQ(OnDisk(k1).state, "succeeded");
}

// Both records share installed and target version, unlike in the test above, so they count as one
// change. Once 1.5.0 runs, a single report settles both and removes both packages.
TEST_F(Reconciliation, TheSameChangeInstalledTwiceIsToldOnce) {
  // Installed pending a restart (told so), then installed again by a retry.
  for (const char* id : {kA, k1}) {
    Transaction t = Record(id);
    t.installedVersion = "1.4.0";
    Lay(t);
    t.state = "awaiting-confirmation";
    // Only the first attempt asks for the restart; the retry without one must not hide it while
    // 1.4.0 still runs.
    t.restartRequired = id == kA;
    Publish(t);
  }
  EXPECT_EQ(Text(Store().Consume("1.4.0")), "1.5.0|found|" + std::string(ErrRestartRequired.Message()));
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "1.5.0|found|");
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "|none|");
  EXPECT_FALSE(PackageKept(kA));
  EXPECT_FALSE(PackageKept(k1));
}

// Each entry here has to be passed over without an error, so one odd neighbour cannot stop the
// reconciliation.
TEST_F(Reconciliation, RecordsOfAnotherSchemaOrDamagedAreLeftAsTheyAre) {
  Transaction newer = Record(kF);
  newer.schemaVersion = 2;
  Lay(newer);
  // Kept to compare byte for byte: writing a newer record back, even with equal values, could lose
  // fields this version does not know.
  const std::string newerBytes = Read(root() / kF / "transaction.json");
  ASSERT_TRUE(createPrivateDirectory(root() / kA));
  // Cut off in the middle of the object. The mode is then set to 0600, so that the damage and not
  // the permissions is the ground for skipping it.
  std::ofstream(root() / kA / "transaction.json") << "{\"schemaVersion\": 1,";
  ::chmod((root() / kA / "transaction.json").c_str(), 0600);
  // A folder whose name is no transaction identifier and a plain file, both of which the listing
  // also meets.
  fs::create_directories(root() / "not-an-identifier");
  std::ofstream(root() / "stray.txt") << "x";
  EXPECT_EQ(Text(Store().Consume("1.4.0")), "|none|");
  EXPECT_EQ(Read(root() / kF / "transaction.json"), newerBytes);
  EXPECT_TRUE(PackageKept(kF));
}

TEST_F(Reconciliation, AStageFileOutsideTheFolderIsNotDeleted) {
  Transaction t = Record(kA);
  // From the transaction's folder this leads to artifact.msi in the root, which is created below
  // so that a wrong deletion would be noticed.
  t.stageFile = "../artifact.msi";
  Lay(t);
  std::ofstream(root() / "artifact.msi") << "other";
  t.state = "awaiting-confirmation";
  Publish(t);
  // The refused deletion does not spoil the report: the success is still told.
  EXPECT_EQ(Text(Store().Consume("1.5.0")), "1.5.0|found|");
  EXPECT_TRUE(fs::exists(root() / "artifact.msi"));
  // The name must be bare. A path upwards, an absolute path and "." are each refused by the name
  // alone, even where the absolute path leads to the real package.
  EXPECT_EQ(removeConsumedArtifact(root() / kA, "../artifact.msi").error().Message(),
            "appupdate: invalid staged artifact path");
  EXPECT_EQ(removeConsumedArtifact(root() / kA, (root() / kA / "artifact.msi").string()).error().Message(),
            "appupdate: invalid staged artifact path");
  EXPECT_EQ(removeConsumedArtifact(root() / kA, ".").error().Message(), "appupdate: invalid staged artifact path");
  // The name is bare this time, so the refusal comes from the file's type; the link points to an
  // existing regular file.
  fs::create_symlink(root() / "artifact.msi", root() / kA / "link.msi");
  EXPECT_EQ(removeConsumedArtifact(root() / kA, "link.msi").error().Message(), "appupdate: staged artifact is unsafe");
  EXPECT_TRUE(removeConsumedArtifact(root() / kA, "absent.msi"));
}

// A POSIX access list entry for the desktop user (uid 1000) with perms, as
// setfacl writes it (user::rw- user:1000:perms group::r-- mask::perms
// other::r--).
bool GrantNamedUser(const fs::path& p, std::uint32_t perms) {
  // Builds the binary form the kernel takes: a 4-byte version, then 8 bytes per entry for tag,
  // permissions and identifier. With five entries that makes 4 + 5 * 8 = 44 bytes.
  std::string acl;
  // Appends the lowest byte first, whatever the machine's own order: 1000 is 0x3E8 and becomes E8
  // 03 00 00.
  auto le = [&acl](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le(2, 4);
  for (auto [tag, bits, id] : std::vector<std::array<std::uint32_t, 3>>{
           {0x01, 6, 0}, {0x02, perms, 1000}, {0x04, 4, 0}, {0x10, perms, 0}, {0x20, 4, 0}}) {
    le(tag, 2);
    le(bits, 2);
    le(id, 4);
  }
  // False when the file system has no access lists, among other causes, so callers assert on it:
  // an entry that was not set would make the case meaningless.
  return ::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST_F(Reconciliation, TheResultRecordIsReadOnlyWhenOnlyAdministratorsCanWriteIt) {
  const std::string unsafe = "appupdate: elevated update state folder is unsafe: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;  // empty: read
  } cases[] = {
      {"readable by everyone", [](const fs::path&) {}, ""},
      {"owned by the user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
       unsafe + "elevated record is not owned by an administrator"},
      {"writable by others", [](const fs::path& p) { ::chmod(p.c_str(), 0646); },
       unsafe + "elevated record can be changed by a non-administrator"},
      {"writable by a user group",
       [](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, 65534), 0);
         ::chmod(p.c_str(), 0664);
       },
       unsafe + "elevated record can be changed by a non-administrator"},
      {"a link",
       [](const fs::path& p) {
         // The real record is moved aside intact, so the link itself is the only thing to object
         // to.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       },
       unsafe + "elevated record is not a regular file"},
      {"a second link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".second"); },
       unsafe + "elevated record is not a regular file"},
      {"the desktop user granted reading by an access list entry",
       [](const fs::path& p) { ASSERT_TRUE(GrantNamedUser(p, 4)); }, ""},
      {"the desktop user granted writing by an access list entry",
       [](const fs::path& p) { ASSERT_TRUE(GrantNamedUser(p, 6)); },
       unsafe + "elevated record can be changed by a non-administrator"},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       unsafe + "elevated record is not a regular file"},
      {"a FIFO in its place",
       [](const fs::path& p) {
         // Opening a FIFO for reading can block until a writer comes, so this case also catches a
         // reader that would hang.
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       unsafe + "elevated record is not a regular file"},
      {"exactly 1 MiB", [](const fs::path& p) { std::ofstream(p) << std::string(1048576, ' '); }, ""},
      {"one byte more", [](const fs::path& p) { std::ofstream(p) << std::string(1048577, ' '); },
       "appupdate: elevated record is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the whole folder, since cases leave more than the record behind: a renamed original,
    // a second link, a folder or a FIFO.
    fs::remove_all(elevated());
    fs::create_directories(elevated());
    Publish(kA, "{}");
    c.make(elevated() / (std::string(kA) + ".json"));
    // Three answers are possible: an error, a record, or success without a value when there is no
    // file, as the check for k1 below shows.
    auto read = readElevatedRecord(elevated(), kA);
    if (c.want.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_TRUE(read->has_value());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.want);
      // The size limit has a message of its own without this prefix, so the sentinel is expected
      // for the others only.
      if (c.want.starts_with(unsafe)) {
        EXPECT_TRUE(errors::Is(read.error(), errElevatedStateUnsafe));
      }
    }
  }
  EXPECT_FALSE(readElevatedRecord(elevated(), k1).value().has_value());
  // An identifier of the wrong form and an empty folder are refused before any file is looked for,
  // both with the same message.
  EXPECT_EQ(readElevatedRecord(elevated(), "ABC").error().Message(), "appupdate: invalid elevated record identity");
  EXPECT_EQ(readElevatedRecord("", kA).error().Message(), "appupdate: invalid elevated record identity");
}

TEST_F(Reconciliation, AnUnsafeResultIsReportedAsAFailureWithItsCause) {
  Lay(Record(kA));
  Transaction result = Record(kA);
  // The content alone would confirm the success with 1.5.0 running; only the ownership changed
  // below turns it into a failure.
  result.state = "awaiting-confirmation";
  Publish(result);
  ASSERT_EQ(::chown((elevated() / (std::string(kA) + ".json")).c_str(), 65534, 65534), 0);
  auto outcome = Store().Consume("1.5.0");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->Message(),
            "appupdate: previous update failed\nappupdate: local update state is unsafe or unavailable: "
            "appupdate: elevated update state folder is unsafe: elevated record is not owned by an administrator");
  // Both sentinels must be found in the one error: the first tells the caller what to report, the
  // second why.
  EXPECT_TRUE(errors::Is(*outcome.error, ErrPreviousUpdateFailed));
  EXPECT_TRUE(errors::Is(*outcome.error, ErrUnsafeUpdateState));
}

TEST_F(Reconciliation, AnUnprotectedAccessListIsRefused) {
  Publish(kA, "{}");
  auto previous = platform::CurrentPrivateFileCalls();
  auto table = previous;
  // Wraps the real query and changes one field of its answer, so owner, type and permissions
  // remain acceptable and the refusal can only come from the control bits.
  table.security = [inner = previous.security](int fd,
                                               platform::AccessListForm form) -> errors::Result<platform::FileSecurity> {
    auto security = TRY(inner(fd, form));
    security.control = 0;
    return security;
  };
  platform::testing::SetPrivateFileCalls(table);
  auto read = readElevatedRecord(elevated(), kA);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the altered table to the tests that follow.
  platform::testing::SetPrivateFileCalls(previous);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "appupdate: elevated update state folder is unsafe: elevated record DACL is not protected");
}

TEST(ElevatedStateRoot, UnderProgramData) {
  platform::testing::ScopedKnownFolders folders([](platform::KnownFolder) -> errors::Result<fs::path> {
    // Holds "." and ".." on purpose: the expected result shows that the path is normalized before
    // the update folders are appended.
    return fs::path("/var/lib/./x/..");
  });
  EXPECT_EQ(DefaultElevatedStateRoot().value(), "/var/lib/Ostrevale/Quorvantide/updates");
  // Takes over while the first override is still in place. A relative path must be refused, as it
  // would depend on the current folder.
  platform::testing::ScopedKnownFolders relative([](platform::KnownFolder) -> errors::Result<fs::path> {
    return fs::path("var/lib");
  });
  EXPECT_EQ(DefaultElevatedStateRoot().error().Message(), "appupdate: ProgramData path is unavailable");
}

TEST_F(Reconciliation, AnotherInstanceDecidesOnWhatTheFirstWrote) {
  Transaction t = Record(kA);
  Lay(t);
  t.state = "awaiting-confirmation";
  Publish(t);
  // This process stands for the instance that decides first.
  platform::UniqueFd lock(::open((root() / ".reconcile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  // Taken before the fork, so the second instance cannot get to its decision first.
  ASSERT_TRUE(platform::LockRange(lock.get(), platform::LockMode::kExclusive, 0, 0));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The inherited descriptor shares the first instance's lock.
    ::close(lock.get());
    auto text = Text(Store().Consume("1.5.0"));
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  struct stat st{};
  ASSERT_EQ(::fstat(lock.get(), &st), 0);
  // Finds the waiter by the lock file's inode. The record may change only once the child is
  // blocked; a child arriving later would read the finished record without having waited, and the
  // test would prove nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::LockWaiterOn(st.st_ino); }, std::chrono::minutes(2)))
      << "the second instance did not wait for the first";
  ASSERT_TRUE(AdvanceTransactionState(root(), &t, "succeeded"));
  // Released after the success is on disk. The child then reads the records under the lock and
  // finds nothing left to tell; had it read them before waiting, it would tell the success again.
  lock.Reset();
  std::string told;
  char buf[256];
  // Reads to the end of the pipe, which comes only because the parent closed its own writing end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(told, "|none|");
}

TEST_F(Reconciliation, AHandOverAnotherInstanceStillRunsIsToldOnceThatInstanceIsGone) {
  Lay(Record(kA));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {
    // The instance that marked the transaction and waits for its prompt.
    bool held = static_cast<bool>(holdHandOver(root() / kA));
    (void)!::write(ready[1], held ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char word = 0;
  // Blocks until the other process has tried to take the hold, so the next call cannot run too
  // early; 'y' confirms that it has it.
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(word, 'y');
  EXPECT_EQ(Text(Store().Consume("1.4.0")), "|none|");
  // Silence is not enough: marking the record now would lose the failure if the other instance
  // ended without handing over.
  EXPECT_FALSE(OnDisk(kA).failureReported);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // The other process has been killed and waited for, so its hold is gone for certain and the
  // missing result counts as a failure.
  EXPECT_EQ(Text(Store().Consume("1.4.0")),
            "|none|appupdate: previous update failed\nappupdate: protected update result is missing");
  EXPECT_EQ(Text(Store().Consume("1.4.0")), "|none|");
}

}  // namespace
}  // namespace appupdate
