/*
 * Checks the update record from its bytes up to its folder on disk. The first tests compare
 * encoding, strict decoding, the state table and identifiers with values written out by hand. The
 * DefaultPaths tests put a replaced folder lookup in front of real folders, links and owners, and
 * some of them need root. The TransactionFiles tests share a fixture with one private transaction
 * folder, and make writes fail or kill a child within them. A test that swaps the process-wide
 * table of file calls puts the former one back before it asserts, because a failed ASSERT leaves
 * the test at once.
 */
#include "appupdate/transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "appupdate/strictread.h"
#include "appupdate/updateerrors.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"
#include "seam/strictjson/strictjson.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/privatefile_seam.h"
#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"

namespace {

namespace fs = std::filesystem;

// Has the form isLowerHex asks for with n = 16, and also names the fixture's transaction folder.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// A complete record in the table's first state, with the optional fields at their defaults. Since
// most fields differ from a default Transaction, comparing with Fresh() again reveals a field that
// was cleared as well as one that was changed.
appupdate::Transaction Fresh() {
  appupdate::Transaction t;
  t.schemaVersion = 1;
  t.id = kID;
  t.installedVersion = "1.4.0";
  t.targetVersion = "1.5.0";
  t.generation = 7;
  t.artifactDigest = "sha256:" + std::string(64, 'a');
  t.artifactSignature = std::string(128, 'b');
  t.artifactKind = "msi";
  t.stageFile = "artifact.msi";
  t.state = "verified";
  return t;
}

// The exact bytes of Fresh(), spelled out instead of produced by encodeTransaction, so that a
// change of key order, indentation or final newline shows up. A change to Fresh() has to be
// repeated here.
const std::string kFreshBytes = "{\n"
                                "  \"schemaVersion\": 1,\n"
                                "  \"transactionID\": \"0123456789abcdef0123456789abcdef\",\n"
                                "  \"installedVersion\": \"1.4.0\",\n"
                                "  \"targetVersion\": \"1.5.0\",\n"
                                "  \"generation\": 7,\n"
                                "  \"artifactDigest\": \"sha256:" + std::string(64, 'a') + "\",\n"
                                "  \"artifactSignature\": \"" + std::string(128, 'b') + "\",\n"
                                "  \"artifactKind\": \"msi\",\n"
                                "  \"stageFile\": \"artifact.msi\",\n"
                                "  \"state\": \"verified\"\n"
                                "}";

// Reads without the checks of readPrivateRegularFile. A file that cannot be opened gives an empty
// string, which then fails the comparison with the expected bytes.
std::string ReadRecordFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plants a file with chosen content and mode, past the program's own creation rules. The ASSERTs
// return from this helper alone; the calling test goes on, though it is marked failed.
void WriteRecordFile(const fs::path& p, const std::string& content, mode_t mode = 0600) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // The mode given to open is cut by the umask and has no effect on a file that already exists, so
  // it is set again here. With a umask of 077, a wanted 0644 would otherwise become 0600.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Sorted because a directory iterator promises no order. Names with a leading dot are included, so
// a leftover ".transaction-" file is seen.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Comparing whole texts also proves that the five optional keys are absent, not merely written as
// false, empty or 0.
TEST(EncodeTransaction, AFreshRecordHasItsTenKeysInOrderAndNoFinalNewline) {
  EXPECT_EQ(appupdate::encodeTransaction(Fresh()), kFreshBytes);
}

TEST(EncodeTransaction, OptionalKeysOnlyWhenSetAndTheProtectedCopyNever) {
  appupdate::Transaction t = Fresh();
  t.replacementRequested = true;
  t.failureReported = true;
  t.failureStage = "install";
  // A negative code must be written too: the encoder leaves the key out for 0, not for values
  // below it.
  t.failureCode = -1603;
  t.restartRequired = true;
  t.state = "failed";
  // Set so that a leak of this path into the record would break the byte comparison below.
  t.protectedStageFile = "/opt/Ostrevale/copy.msi";
  const std::string want = "{\n"
                           "  \"replacementRequested\": true,\n"
                           "  \"failureReported\": true,\n"
                           "  \"failureStage\": \"install\",\n"
                           "  \"failureCode\": -1603,\n"
                           "  \"schemaVersion\": 1,\n"
                           "  \"transactionID\": \"0123456789abcdef0123456789abcdef\",\n"
                           "  \"installedVersion\": \"1.4.0\",\n"
                           "  \"targetVersion\": \"1.5.0\",\n"
                           "  \"generation\": 7,\n"
                           "  \"artifactDigest\": \"sha256:" + std::string(64, 'a') + "\",\n"
                           "  \"artifactSignature\": \"" + std::string(128, 'b') + "\",\n"
                           "  \"artifactKind\": \"msi\",\n"
                           "  \"stageFile\": \"artifact.msi\",\n"
                           "  \"state\": \"failed\",\n"
                           "  \"restartRequired\": true\n"
                           "}";
  EXPECT_EQ(appupdate::encodeTransaction(t), want);
  // A default record still carries its ten fixed keys, with 0 and empty texts. This separates them
  // from the optional keys, which vanish at the same values.
  appupdate::Transaction empty;
  EXPECT_EQ(appupdate::encodeTransaction(empty),
            "{\n  \"schemaVersion\": 0,\n  \"transactionID\": \"\",\n  \"installedVersion\": \"\",\n"
            "  \"targetVersion\": \"\",\n  \"generation\": 0,\n  \"artifactDigest\": \"\",\n"
            "  \"artifactSignature\": \"\",\n  \"artifactKind\": \"\",\n  \"stageFile\": \"\",\n  \"state\": \"\"\n}");
}

// Two optional keys take part in the round trip, and the other three are left out by the encoder
// and must come back as their defaults. The comparison covers every field, protectedStageFile
// included, which is empty on both sides.
TEST(UnmarshalStrict, ReadsWhatWasWritten) {
  appupdate::Transaction t = Fresh();
  t.failureCode = 3010;
  t.restartRequired = true;
  appupdate::Transaction got;
  ASSERT_TRUE(appupdate::unmarshalStrict(appupdate::encodeTransaction(t), got));
  EXPECT_EQ(got, t);
}

TEST(UnmarshalStrict, RefusesRepeatedKeysAndTrailingValues) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> message;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {"state twice, equal values", R"({"state": "verified", "state": "verified"})",
       "appupdate: duplicate JSON key \"state\""},
      {"a repeat deep inside", R"({"x": [{"a": {"b": 1, "b": 2}}]})", "appupdate: duplicate JSON key \"b\""},
      {"repeat through an escape", R"({"state": 1, "st\u0061te": 2})", "appupdate: duplicate JSON key \"state\""},
      {"same key in two objects", R"({"a": {"k": 1}, "b": {"k": 2}, "k": 3})", std::nullopt},
      {"keys differing in case", R"({"state": "verified", "State": "failed"})", std::nullopt},
      {"two objects", "{} {}", "appupdate: trailing JSON value"},
      {"garbage after", "{} x", "appupdate: trailing JSON value"},
      {"spaces and a newline after", "{\"state\": \"failed\"}  \n", std::nullopt},
      {"a number key", R"({"state": "failed", 1: 2})", "appupdate: non-string JSON key"},
      {"an object key", R"({{}: 2})", "appupdate: non-string JSON key"},
      {"unknown key", R"({"future": {"x": 1}, "state": "failed"})", std::nullopt},
      {"null record", "null", std::nullopt},
  };
  for (const Case& c : cases) {
    appupdate::Transaction got;
    auto read = appupdate::unmarshalStrict(c.text, got);
    if (!c.message) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() is not
      // asked of a result that holds no error.
      EXPECT_TRUE(read) << c.name << ": " << read.error().Message();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Message(), *c.message) << c.name;
  }
}

TEST(UnmarshalStrict, KeysMatchByExactCaseAndTypesMustFit) {
  appupdate::Transaction got;
  // "State" and "TransactionID" count as unknown keys and are ignored. Matching without regard to
  // case would let "State" compete with "state" and would fill the identifier with "x".
  ASSERT_TRUE(appupdate::unmarshalStrict(R"({"State": "failed", "state": "verified", "TransactionID": "x"})", got));
  EXPECT_EQ(got.state, "verified");
  EXPECT_EQ(got.id, "");
  // 7.0 and 1e3 are whole numbers but not integer literals, and 9223372036854775808 is one more
  // than the largest 64-bit signed value. The last two texts are valid JSON whose top value is not
  // an object.
  for (const char* text : {R"({"generation": "7"})", R"({"generation": 7.0})", R"({"generation": 1e3})",
                           R"({"generation": 9223372036854775808})", R"({"state": 1})",
                           R"({"replacementRequested": "true"})", "[]", "\"record\""}) {
    // Starts from a filled record, since an empty one could not show that fields were reset before
    // the bad one was met. With "generation" wrong, for example, the decoder has already assigned
    // the fields it reads earlier, on its copy.
    appupdate::Transaction t = Fresh();
    auto read = appupdate::unmarshalStrict(text, t);
    EXPECT_FALSE(read) << text;
    EXPECT_EQ(t, Fresh()) << "a refused record changes nothing: " << text;
  }
}

// Never read as U+FFFD: the state would differ from what was written.
TEST(UnmarshalStrict, InvalidUTF8IsRefusedWhereverItStands) {
  // The overlong case is split into two literals because a hexadecimal escape takes as many digits
  // as follow: "\xafailed" would read the first "a" as part of the number.
  const std::string cases[] = {
      "{\"state\": \"verified\xff\"}",                 // a value
      "{\"future\": \"\xc3\", \"state\": \"failed\"}",  // an ignored value
      "{\"\x80\": 1, \"state\": \"failed\"}",          // a key
      "{\"state\": \"f\xc0\xaf" "ailed\"}",               // an overlong form
      "{\"state\": \"f\xed\xa0\x80\"}",               // an encoded surrogate
      R"({"state": "f\udc00"})",                         // an unpaired surrogate escape
  };
  for (const std::string& text : cases) {
    appupdate::Transaction t = Fresh();
    auto read = appupdate::unmarshalStrict(text, t);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(errors::Is(read.error(), strictjson::ErrInvalidUTF8)) << read.error().Message();
    EXPECT_EQ(t, Fresh()) << text;
  }
}

// The reader's own depth limit: an empty array at depth 63 is read, one at
// depth 64 is not.
TEST(UnmarshalStrict, NestingStopsAtSixtyFourLevels) {
  // The record's own object is a level as well. 63 arrays inside it make 64 levels and are
  // accepted; 64 arrays make 65 and are refused.
  auto under = [](int arrays) {
    return R"({"state": "failed", "future": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  appupdate::Transaction got;
  EXPECT_TRUE(appupdate::unmarshalStrict(under(63), got));
  auto deep = appupdate::unmarshalStrict(under(64), got);
  ASSERT_FALSE(deep);
  // The text is balanced and valid JSON, so the kind of error matters: it has to be the depth
  // limit that refused it and not a syntax error.
  EXPECT_TRUE(errors::Is(deep.error(), strictjson::ErrDepth)) << deep.error().Message();
}

TEST(UnmarshalStrict, MalformedTruncatedOrDeepInputIsAnErrorNeverACrash) {
  // 1048576 opening brackets: a parser that recursed without a limit would run out of stack here
  // before it noticed the missing ends.
  const std::string deep = std::string(1 << 20, '[');
  // 2000 nested objects, properly closed, so unlike the brackets above this text has no fault but
  // its depth.
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += "{\"a\":";
  nested += "1" + std::string(2000, '}');
  // The remaining texts are a record cut in half, empty input, a string without its end, a missing
  // colon, and a byte order mark before an otherwise valid object.
  for (const std::string& text : {kFreshBytes.substr(0, kFreshBytes.size() / 2), std::string(""),
                                  std::string("{\"state\": \"verif"), std::string("{\"state\" \"x\"}"), deep,
                                  nested, std::string("\xEF\xBB\xBF{}")}) {
    appupdate::Transaction got;
    // The failure text is cut to 40 characters because one of the inputs is a megabyte long.
    EXPECT_FALSE(appupdate::unmarshalStrict(text, got)) << text.substr(0, 40);
  }
}

TEST(AdvanceTransaction, OnlyTheTableMoves) {
  // The six states of the table and one it does not know, which must be refused both as a start
  // and as a target.
  const std::vector<std::string> states = {"verified",  "replacing", "installed", "awaiting-confirmation",
                                           "succeeded", "failed",    "other"};
  // The allowed pairs, written out.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"verified", "replacing"},
      {"verified", "failed"},
      {"replacing", "installed"},
      {"replacing", "failed"},
      {"installed", "awaiting-confirmation"},
      {"installed", "failed"},
      {"awaiting-confirmation", "succeeded"},
      {"awaiting-confirmation", "failed"},
  };
  // Tries all 49 pairs, a state to itself included: 8 must move and 41 must be refused. A row
  // added to the table in transaction.cpp fails here until the pair is added above.
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      appupdate::Transaction t = Fresh();
      t.state = from;
      // A marker in a field next to the state, to show that a move, allowed or refused, leaves it
      // alone.
      t.failureStage = "kept";
      auto moved = appupdate::advanceTransaction(t, to);
      if (allowed.contains({from, to})) {
        EXPECT_TRUE(moved) << from << " -> " << to;
        EXPECT_EQ(t.state, to);
      } else {
        ASSERT_FALSE(moved) << from << " -> " << to;
        EXPECT_EQ(moved.error().Message(),
                  "appupdate: invalid transaction transition from \"" + from + "\" to \"" + to + "\"");
        EXPECT_EQ(t.state, from);
      }
      EXPECT_EQ(t.failureStage, "kept");
    }
  }
}

TEST(IsLowerHex, ExactlyTwiceNLowerCaseDigits) {
  // n counts bytes, so 16 asks for 32 characters. The refused texts are 31 and 33 characters long,
  // or 32 characters with upper-case letters, a "g" (the first letter after the range) or a space.
  // An empty text is right for n = 0 and wrong for n = 1.
  const std::vector<std::tuple<std::string, std::size_t, bool>> cases = {
      {kID, 16, true},
      {std::string(kID).substr(1), 16, false},
      {std::string(kID) + "0", 16, false},
      {"0123456789ABCDEF0123456789abcdef", 16, false},
      {"0123456789abcdeg0123456789abcdef", 16, false},
      {"0123456789abcde 0123456789abcdef", 16, false},
      {std::string(64, 'f'), 32, true},
      {std::string(128, '0'), 64, true},
      {std::string(40, '9'), 20, true},
      {"", 0, true},
      {"", 1, false},
  };
  for (const auto& [text, n, want] : cases) EXPECT_EQ(appupdate::isLowerHex(text, n), want) << text << " " << n;
}

TEST(TransactionID, IsSixteenRandomBytesInLowerHex) {
  auto id = appupdate::transactionID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(appupdate::isLowerHex(*id, 16)) << *id;
  // Begins with the real calls and replaces the random source alone, so the other entries of the
  // table keep working while it is installed.
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  // The length 16 is given because the first byte is zero, where a string made from a plain C
  // literal would end. The literal is split after \xff so that the following "a" is not taken into
  // the escape.
  table.random16 = []() -> errors::Result<std::string> { return std::string("\x00\x01\xfe\xff" "abcdefghijkl", 16); };
  auto previous = platform::testing::SetPrivateFileCalls(table);
  auto fixed = appupdate::transactionID();
  const errors::Error broken = errors::New("no entropy");
  table.random16 = [broken]() -> errors::Result<std::string> { return broken; };
  platform::testing::SetPrivateFileCalls(table);
  auto failed = appupdate::transactionID();
  // The former table returns before the checks, since a failed ASSERT would leave the broken
  // random source in place for later tests.
  platform::testing::SetPrivateFileCalls(std::move(previous));
  // The bytes 00 01 fe ff keep their leading zeros and their high bits, and "a" to "l" become 61
  // to 6c: 16 bytes, 32 digits.
  EXPECT_EQ(fixed.value(), "0001feff6162636465666768696a6b6c");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), broken));
}

// The user's own links above the program's folders are followed, as every
// other program of the user follows them, and the state is made and used
// where they lead; a folder another account may write, anywhere on the
// chain, is refused.
TEST(DefaultPaths, FollowTheUsersLinksAndRefuseFoldersOthersMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's group needs root to give";
  platform::testing::TempDir dir;
  fs::create_directories(dir / "dotfiles/config");
  fs::create_directories(dir / "home/ann");
  // The first case has the configuration folder itself as a link; the second, below, has the link
  // further up, at the folder that holds the homes.
  fs::create_directory_symlink(dir / "dotfiles/config", dir / "home/ann/.config");
  fs::create_directories(dir / "var/home/bob");
  fs::create_directory_symlink(dir / "var/home", dir / "linked-home");
  struct Case {
    const char* what;
    fs::path config;
    fs::path state;
  } cases[] = {
      {"a dotfiles configuration folder", dir / "home/ann/.config", dir / "dotfiles/config"},
      {"a home under a linked folder, its configuration folder still to be made", dir / "linked-home/bob/.config",
       dir / "var/home/bob/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers for the account's configuration folder alone; asking for another kind gets an error,
    // so DefaultPaths cannot succeed by way of a different folder. The replacement lasts for one
    // pass of the loop.
    platform::testing::ScopedKnownFolders folders([&](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kAccountConfig) return c.config;
      return platform::ErrFolderUnavailable;
    });
    auto paths = appupdate::DefaultPaths();
    ASSERT_TRUE(paths) << paths.error().Message();
    // The path handed out is the resolved one and no longer contains the link, which is why the
    // later steps can insist on a chain without links.
    EXPECT_EQ(paths->transactions, c.state / "Ostrevale/Quorvantide/updates/transactions");
    // In the second case ".config" does not exist yet, so this call has to make it and the folders
    // below it, starting from bob's home.
    auto made = appupdate::makePrivateDirectory(paths->transactions / "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(made) << made.error().Message();
    auto file = appupdate::createPrivateFile(paths->transactions / "0123456789abcdef0123456789abcdef/t.json");
    ASSERT_TRUE(file) << file.error().Message();
  }

  // Group 65534 is another account's (nobody's) primary group.
  platform::testing::ScopedKnownFolders folders([&](platform::KnownFolder f) -> errors::Result<fs::path> {
    if (f == platform::KnownFolder::kAccountConfig) return dir / "home/ann/.config";
    return platform::ErrFolderUnavailable;
  });
  // Made by the first case of the loop above, through the link; the chown below relies on it being
  // there.
  const fs::path ostrevale = dir / "dotfiles/config/Ostrevale";
  ASSERT_EQ(::chown(ostrevale.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(ostrevale.c_str(), 0770), 0);
  // The paths still resolve because this step judges the configuration folder and what lies above
  // it. The program's own folders below are judged when they are made or used, so the refusal
  // comes from the next call.
  auto paths = appupdate::DefaultPaths();
  ASSERT_TRUE(paths) << paths.error().Message();
  auto below = appupdate::makePrivateDirectory(paths->transactions);
  ASSERT_FALSE(below) << "a group-writable folder of the program's";
  EXPECT_TRUE(errors::Is(below.error(), platform::ErrUnsafeFolder)) << below.error().Message();
  EXPECT_FALSE(appupdate::createPrivateFile(paths->transactions / "x.json"));

  // Closes the program's folder to the group again, so that the refusal that follows can come from
  // the configuration folder alone.
  ASSERT_EQ(::chmod(ostrevale.c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir / "dotfiles/config").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod((dir / "dotfiles/config").c_str(), 0775), 0);
  auto above = appupdate::DefaultPaths();
  ASSERT_FALSE(above) << "a group-writable configuration folder";
  EXPECT_TRUE(errors::Is(above.error(), platform::ErrUnsafeFolder)) << above.error().Message();
}

// A configuration folder that leads to a folder others may make names in
// (~/.config linked to /tmp itself) is no place for the program's folders:
// another account could make them first. It is refused with a sentence
// that names the folder, for root and for a user alike (whom another
// account's folder made first would otherwise meet as a bare "Permission
// denied"), and nothing is made there.
TEST(DefaultPaths, AConfigurationFolderThatLeadsToAFolderOthersMayMakeNamesInIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  platform::testing::TempDir dir;
  // The child further down runs as uid 65534 and must be able to pass through this folder to reach
  // the ones inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  // The mode of /tmp. The sticky bit keeps accounts from removing each other's names but does not
  // keep them from making new ones, and making one first is what this test is about.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directories(dir / "home/ann");
  fs::create_directory_symlink(shared, dir / "home/ann/.config");
  platform::testing::ScopedKnownFolders folders([&](platform::KnownFolder f) -> errors::Result<fs::path> {
    if (f == platform::KnownFolder::kAccountConfig) return dir / "home/ann/.config";
    return platform::ErrFolderUnavailable;
  });
  const fs::path transactions = shared / "Ostrevale/Quorvantide/updates/transactions";
  const std::string refused = "unsafe folder \"" + shared.string() + "\": writable by another account";
  // Turns either outcome into text, so that an unexpected success is shown as "made" in the
  // comparison and error() is not called on it.
  auto told = [](const errors::Result<void>& r) { return r ? std::string("made") : r.error().Message(); };

  auto paths = appupdate::DefaultPaths();
  ASSERT_FALSE(paths) << paths->transactions;
  EXPECT_TRUE(errors::Is(paths.error(), platform::ErrUnsafeFolder)) << paths.error().Message();
  EXPECT_EQ(paths.error().Message(), "appupdate: resolve user configuration directory: " + refused);
  // Given the resolved path directly, without DefaultPaths before it, so the folder-making code
  // must refuse the shared folder by its own check.
  auto made = appupdate::makePrivateDirectory(transactions);
  EXPECT_EQ(told(made), refused);
  EXPECT_FALSE(fs::exists(shared / "Ostrevale")) << "a name made in the shared folder";

  // Another account's folder made there first (daemon's, uid 1, for the
  // user nobody).
  fs::create_directories(shared / "Ostrevale");
  ASSERT_EQ(::chown((shared / "Ostrevale").c_str(), 1, 1), 0);
  ASSERT_EQ(::chmod((shared / "Ostrevale").c_str(), 0700), 0);
  // The change of account happens in a child, because a process that has given up root in all
  // three ids cannot take it back for the remaining tests.
  auto user = testsupport::AnswerInChild([&](std::string& text) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group ids freely. Code 2 tells a failed change from a wrong answer.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
    auto theirs = appupdate::DefaultPaths();
    text = (theirs ? std::string("resolved") : theirs.error().Message()) + "|" +
           told(appupdate::makePrivateDirectory(transactions));
    return 0;
  });
  ASSERT_EQ(user.code, 0);
  // The two halves name different folders. DefaultPaths stops at the shared folder as before,
  // while makePrivateDirectory now finds "Ostrevale" already there and reports its owner, uid 1,
  // instead of the shared folder above it.
  EXPECT_EQ(user.text, "appupdate: resolve user configuration directory: " + refused + "|unsafe folder \"" +
                           (shared / "Ostrevale").string() + "\": owned by another account (uid 1)");
}

TEST(DefaultPaths, UnderTheAccountsOwnConfigurationFolder) {
  {
    // The roaming folder XDG_CONFIG_HOME moves is not where the elevated
    // updater looks.
    platform::testing::ScopedKnownFolders folders([](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kAccountConfig) return fs::path("/home/u/.config");
      // Other kinds of folder get a different but plausible answer, so code that asked for the
      // wrong kind would produce a path that fails the comparisons below.
      return fs::path("/home/u/elsewhere");
    });
    auto paths = appupdate::DefaultPaths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->validator, fs::path("/home/u/.config/Ostrevale/Quorvantide/updates/catalog-validator.json"));
    EXPECT_EQ(paths->transactions, fs::path("/home/u/.config/Ostrevale/Quorvantide/updates/transactions"));
  }
  // The block above has ended, so its replacement is gone before this one is installed.
  platform::testing::ScopedKnownFolders folders(
      [](platform::KnownFolder) -> errors::Result<fs::path> { return platform::ErrFolderUnavailable; });
  auto paths = appupdate::DefaultPaths();
  ASSERT_FALSE(paths);
  // The error gains a prefix that says what was being resolved, but must stay recognisable as the
  // platform's own error.
  EXPECT_TRUE(errors::Is(paths.error(), platform::ErrFolderUnavailable));
  EXPECT_EQ(paths.error().Message(), "appupdate: resolve user configuration directory: platform: known folder unavailable");
}

// Tests that use errors::Is compare identity and would not notice a reworded message; this one
// does.
TEST(Sentinels, HaveTheirTexts) {
  EXPECT_EQ(appupdate::ErrUnsafeUpdateState.Message(), "appupdate: local update state is unsafe or unavailable");
  EXPECT_EQ(appupdate::ErrArtifactUntrusted.Message(), "appupdate: downloaded artifact is not trusted");
}

// Gives each test a new temporary folder holding "transactions/<kID>", made with the program's own
// makePrivateDirectory so that it passes the privacy checks of the code under test. No record
// exists at the start; a test that needs one writes it first.
class TransactionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    transactions_ = dir_.path() / "transactions";
    folder_ = transactions_ / kID;
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs without its
    // folder.
    ASSERT_TRUE(appupdate::makePrivateDirectory(folder_));
  }
  fs::path record() const { return folder_ / "transaction.json"; }
  platform::testing::TempDir dir_;
  fs::path transactions_;
  fs::path folder_;
};

TEST_F(TransactionFiles, WriteCreatesTheRecordOnceAndPrivate) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  EXPECT_EQ(ReadRecordFile(record()), kFreshBytes);
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits too, so the mode must be exactly 0600
  // and not just closed to others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  appupdate::Transaction other = Fresh();
  // A different version makes an overwrite visible; with equal content the last comparison would
  // pass even if the file had been written again.
  other.targetVersion = "9.9.9";
  auto again = appupdate::writeTransactionRecord(folder_, other);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), platform::ErrExist)) << again.error().Message();
  EXPECT_EQ(ReadRecordFile(record()), kFreshBytes);
}

TEST_F(TransactionFiles, ReplaceLeavesOnlyTheNewRecord) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  appupdate::Transaction t = Fresh();
  t.replacementRequested = true;
  ASSERT_TRUE(appupdate::replaceTransactionRecord(folder_, t));
  appupdate::Transaction got;
  ASSERT_TRUE(appupdate::unmarshalStrict(ReadRecordFile(record()), got));
  EXPECT_EQ(got, t);
  // The record alone is left, so the temporary file was renamed and not copied.
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"transaction.json"});
}

TEST_F(TransactionFiles, AFailedReplaceKeepsTheOldRecordAndNoTemporaryFile) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  // One error value shared by the cases, so that errors::Is can show that the failure reported is
  // the one put in and not another met on the way.
  const errors::Error injected = errors::New("injected");
  struct Case {
    const char* name;
    std::function<void(platform::AtomicWriteSteps&)> fail;
  };
  // Each case replaces a single step and leaves the others as they are. The partial write puts 10
  // real bytes in the temporary file before it fails, so there is content to clean up and not just
  // an empty file.
  const std::vector<Case> cases = {
      {"write", [&](auto& s) { s.write = [&](int, std::string_view) -> errors::Result<void> { return injected; }; }},
      {"partial write", [&](auto& s) {
         s.write = [&](int fd, std::string_view bytes) -> errors::Result<void> {
           TRY(platform::WriteAll(fd, bytes.substr(0, 10)));
           return injected;
         };
       }},
      {"flush", [&](auto& s) { s.sync = [&](int) -> errors::Result<void> { return injected; }; }},
      {"rename", [&](auto& s) {
         s.replace = [&](int, std::string_view, std::string_view) -> errors::Result<void> { return injected; };
       }},
  };
  for (const Case& c : cases) {
    platform::AtomicWriteSteps steps;
    c.fail(steps);
    appupdate::Transaction t = Fresh();
    t.state = "replacing";
    auto replaced = appupdate::replaceTransactionRecord(folder_, t, steps);
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_TRUE(errors::Is(replaced.error(), injected)) << c.name;
    EXPECT_EQ(ReadRecordFile(record()), kFreshBytes) << c.name;
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"transaction.json"}) << c.name;
  }
}

TEST_F(TransactionFiles, ARecordOfAnotherSchemaVersionIsNeverRewritten) {
  // The same transaction as a later format might write it. Reading it and encoding it again would
  // drop futureField, because the decoder ignores keys it does not know.
  const std::string newer = R"({"schemaVersion": 2, "transactionID": ")" + std::string(kID) +
                            R"(", "state": "verified", "futureField": {"keep": true}})";
  WriteRecordFile(record(), newer);
  appupdate::Transaction t;
  ASSERT_TRUE(appupdate::unmarshalStrict(ReadRecordFile(record()), t));
  // Reading accepts the other version; the refusal belongs to rewriting.
  ASSERT_EQ(t.schemaVersion, 2);
  auto replaced = appupdate::replaceTransactionRecord(folder_, t);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Message(), "appupdate: transaction record of schema version 2 is not rewritten");
  // Verified to replacing is a move the table allows, so it is the schema version that stops this
  // call, and the caller's state must stay at verified.
  auto advanced = appupdate::AdvanceTransactionState(transactions_, &t, "replacing");
  ASSERT_FALSE(advanced);
  EXPECT_EQ(t.state, "verified");
  EXPECT_EQ(ReadRecordFile(record()), newer);
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"transaction.json"});
}

TEST_F(TransactionFiles, AdvanceWritesTheBareStageFileAndKeepsThePathInMemory) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  appupdate::Transaction t = Fresh();
  // The file still says verified, from which succeeded cannot be reached. The call succeeds all
  // the same, which shows that the move is judged by the caller's record and not by the state on
  // disk.
  t.state = "awaiting-confirmation";
  t.stageFile = (folder_ / "artifact.msi").string();
  ASSERT_TRUE(appupdate::AdvanceTransactionState(transactions_, &t, "succeeded"));
  EXPECT_EQ(t.state, "succeeded");
  // The path is shortened for the file only. The caller goes on with the absolute path, while the
  // record gets "artifact.msi".
  EXPECT_EQ(t.stageFile, (folder_ / "artifact.msi").string());
  appupdate::Transaction disk;
  ASSERT_TRUE(appupdate::unmarshalStrict(ReadRecordFile(record()), disk));
  EXPECT_EQ(disk.state, "succeeded");
  EXPECT_EQ(disk.stageFile, "artifact.msi");
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"transaction.json"});
}

TEST_F(TransactionFiles, AFailedAdvanceWritesNothingAndChangesNothing) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  struct Case {
    const char* name;
    std::function<appupdate::Transaction()> make;
    std::string next;
    std::optional<std::string> message;
    std::function<void(platform::PrivateFileCalls&)> table;
  };
  // The first three cases fail in the table and the next two on the identifier's form. The
  // identifier of 32 "e" is well formed but has no folder, and its message is left open. In the
  // last case the file check reports two links for a regular file, so the failure comes after the
  // temporary file was created, and that file must be gone as well.
  const std::vector<Case> cases = {
      {"skipped step", Fresh, "installed", "appupdate: invalid transaction transition from \"verified\" to \"installed\"", {}},
      {"to itself", [] { auto t = Fresh(); t.state = "replacing"; return t; }, "replacing",
       "appupdate: invalid transaction transition from \"replacing\" to \"replacing\"", {}},
      {"from a final state", [] { auto t = Fresh(); t.state = "succeeded"; return t; }, "failed",
       "appupdate: invalid transaction transition from \"succeeded\" to \"failed\"", {}},
      {"upper-case identity", [] { auto t = Fresh(); t.id = "0123456789ABCDEF0123456789abcdef"; return t; },
       "replacing", "appupdate: invalid transaction state update", {}},
      {"short identity", [] { auto t = Fresh(); t.id = "0123"; return t; }, "replacing",
       "appupdate: invalid transaction state update", {}},
      {"a record naming another transaction",
       [] { auto t = Fresh(); t.id = std::string(32, 'e'); return t; }, "replacing", std::nullopt, {}},
      {"the temporary file turns out linked", Fresh, "replacing", "appupdate: created update file is unsafe",
       [](platform::PrivateFileCalls& t) {
         t.fileInfo = [](int fd) -> errors::Result<platform::FileInfo> {
           platform::FileInfo info = TRY(platform::Stat(fd));
           // Folders pass through this call too and keep their true count; changing theirs could
           // cause a refusal before the temporary file is reached.
           if (info.IsRegular()) info.links = 2;
           return info;
         };
       }},
  };
  for (const Case& c : cases) {
    platform::PrivateFileCalls previous;
    if (c.table) {
      platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
      c.table(table);
      previous = platform::testing::SetPrivateFileCalls(std::move(table));
    }
    appupdate::Transaction t = c.make();
    const appupdate::Transaction before = t;
    auto advanced = appupdate::AdvanceTransactionState(transactions_, &t, c.next);
    // Put back before the assertions, since a failed one leaves the test, and before the files are
    // looked at.
    if (c.table) platform::testing::SetPrivateFileCalls(std::move(previous));
    ASSERT_FALSE(advanced) << c.name;
    if (c.message) {
      EXPECT_EQ(advanced.error().Message(), *c.message) << c.name;
    }
    EXPECT_EQ(t, before) << c.name;
    EXPECT_EQ(ReadRecordFile(record()), kFreshBytes) << c.name;
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"transaction.json"}) << c.name;
    // No folder may be made for an identifier that has none, such as the 32 "e" above.
    EXPECT_EQ(Names(transactions_), std::vector<std::string>{kID}) << c.name;
  }
  // A null record is answered with the same message as a malformed identifier and is not
  // dereferenced.
  auto absent = appupdate::AdvanceTransactionState(transactions_, nullptr, "replacing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "appupdate: invalid transaction state update");
}

// A child killed at each point of a replacement leaves the old record or
// the new one, never a mixture.
TEST_F(TransactionFiles, AReplacementKilledAtAnyPointLeavesTheOldOrTheNewRecord) {
  ASSERT_TRUE(appupdate::writeTransactionRecord(folder_, Fresh()));
  appupdate::Transaction next = Fresh();
  next.state = "replacing";
  next.replacementRequested = true;
  const std::string newBytes = appupdate::encodeTransaction(next);
  struct Case {
    const char* point;
    std::function<void(platform::AtomicWriteSteps&)> kill;
    bool replaced;
  };
  // SIGKILL cannot be caught and runs no destructors, so the child gets no chance to remove its
  // temporary file or finish the step.
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  // The first three points lie before the rename and must leave the old bytes. The last one does
  // the real rename and then dies, so the new record stands although its folder was not flushed;
  // what a process has written outlives it in the kernel, so this shows the death of a process and
  // not a loss of power.
  const std::vector<Case> cases = {
      {"half written", [&](auto& s) {
         s.write = [&](int fd, std::string_view bytes) -> errors::Result<void> {
           TRY(platform::WriteAll(fd, bytes.substr(0, bytes.size() / 2)));
           die();
           return errors::Ok();
         };
       }, false},
      {"written, not flushed", [&](auto& s) { s.sync = [&](int) -> errors::Result<void> { die(); return errors::Ok(); }; }, false},
      {"before the rename", [&](auto& s) {
         s.replace = [&](int, std::string_view, std::string_view) -> errors::Result<void> { die(); return errors::Ok(); };
       }, false},
      {"renamed, folder not flushed", [&](auto& s) {
         s.replace = [&](int dirfd, std::string_view from, std::string_view to) -> errors::Result<void> {
           if (::renameat(dirfd, std::string(from).c_str(), dirfd, std::string(to).c_str()) != 0) return errors::New("rename");
           die();
           return errors::Ok();
         };
       }, true},
  };
  for (const Case& c : cases) {
    // Puts the old record back, so that a case does not depend on how the one before it ended.
    ASSERT_TRUE(appupdate::replaceTransactionRecord(folder_, Fresh()));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // From here to the end of the block this is the child. It leaves through _exit, so it
      // neither runs the parent's exit handlers nor goes on with the remaining cases and tests.
      platform::AtomicWriteSteps steps;
      c.kill(steps);
      (void)appupdate::replaceTransactionRecord(folder_, next, steps);
      ::_exit(3);  // the fault point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died by SIGKILL. An exit with 3 means the replaced step was not called,
    // and the comparisons below would then say nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.point << ": status " << status;
    EXPECT_EQ(ReadRecordFile(record()), c.replaced ? newBytes : kFreshBytes) << c.point;
    appupdate::Transaction read;
    EXPECT_TRUE(appupdate::unmarshalStrict(ReadRecordFile(record()), read)) << c.point;
    // What a killed writer leaves is its temporary file at most, never
    // under the record's name.
    for (const std::string& name : Names(folder_)) {
      if (name == "transaction.json") continue;
      // The leftover is removed after the check, so that the next case starts with the record
      // alone in the folder.
      EXPECT_TRUE(name.starts_with(".transaction-") && name.ends_with(".tmp")) << name;
      fs::remove(folder_ / name);
    }
  }
}

TEST_F(TransactionFiles, RequirePrivateDirectoryTellsMissingFromUnsafe) {
  // The link leads to the private folder that passes just below, so it can only be refused for
  // being a link.
  fs::create_directory_symlink(folder_, transactions_ / "link");
  fs::create_directory(transactions_ / "open");
  // Set explicitly because the mode given by create_directory depends on the umask, and under 077
  // the folder would be private after all.
  fs::permissions(transactions_ / "open", fs::perms(0755));
  WriteRecordFile(transactions_ / "file", "x");
  EXPECT_TRUE(appupdate::requirePrivateDirectory(folder_));
  auto missing = appupdate::requirePrivateDirectory(transactions_ / "missing");
  ASSERT_FALSE(missing);
  // A missing folder keeps the lookup's own error, so that callers can tell it from a folder that
  // exists but must not be used.
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist)) << missing.error().Message();
  for (const char* name : {"link", "open", "file"}) {
    auto unsafe = appupdate::requirePrivateDirectory(transactions_ / name);
    ASSERT_FALSE(unsafe) << name;
    EXPECT_EQ(unsafe.error().Message(), "appupdate: transaction directory is unsafe") << name;
  }
}

TEST_F(TransactionFiles, ReadPrivateRegularFileReadsUpToTheLimit) {
  // 1048576 bytes is the limit itself and is still read; one byte more is refused.
  WriteRecordFile(folder_ / "exact", std::string(1048576, 'x'));
  WriteRecordFile(folder_ / "over", std::string(1048577, 'x'));
  // The limit the loader and the reconciliation read records with.
  EXPECT_EQ(appupdate::transactionRecordLimit, 1048576u);
  auto exact = appupdate::readPrivateRegularFile(folder_ / "exact", 1048576);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 1048576u);
  auto over = appupdate::readPrivateRegularFile(folder_ / "over", 1048576);
  ASSERT_FALSE(over);
  // This is the error of the check made on the open file's size. The next test gets past that
  // check and meets a different error from the reading.
  EXPECT_TRUE(errors::Is(over.error(), appupdate::errUpdateFileTooLarge)) << over.error().Message();
}

TEST_F(TransactionFiles, ReadPrivateRegularFileRefusesMoreThanTheLimitWhateverTheCheckSaw) {
  WriteRecordFile(folder_ / "growing", std::string(1048577, 'x'));
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  // The check of the open file saw it small; it grew before the read.
  table.fileInfo = [](int fd) -> errors::Result<platform::FileInfo> {
    platform::FileInfo info = TRY(platform::Stat(fd));
    // Reports 5 bytes for a file of 1048577, so the size check lets it pass and the count of bytes
    // really read has to stop it. Reading up to one byte past the limit is enough to tell a file
    // that is too large from one that fits exactly.
    info.size = 5;
    return info;
  };
  auto previous = platform::testing::SetPrivateFileCalls(table);
  auto read = appupdate::readPrivateRegularFile(folder_ / "growing", 1048576);
  platform::testing::SetPrivateFileCalls(std::move(previous));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "appupdate: transaction file exceeds its size limit");
}

// What a reader meets on disk: the Part's answer for each, never a crash,
// no link followed.
TEST_F(TransactionFiles, DamagedOrForeignRecordsAreRefused) {
  const std::string good = kFreshBytes;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;  // the message, or "" for read but not decodable
  };
  // Lies outside the transaction folder and is itself a valid private record, so the two link
  // cases are refused for the link and not for the content.
  const fs::path outside = dir_.path() / "outside.json";
  WriteRecordFile(outside, good);
  // The truncated record loses its last three characters, the closing quote, the newline and the
  // brace. The oversized one is valid JSON followed by spaces, so size is its one fault. Corrupt
  // and truncated records pass the file checks and are left for unmarshalStrict to refuse. The
  // symbolic link fails in the open itself, with the system's text for ELOOP.
  std::vector<Case> cases = {
      {"corrupt", [&](const fs::path& p) { WriteRecordFile(p, "{\"state\": verified}"); }, ""},
      {"truncated", [&](const fs::path& p) { WriteRecordFile(p, good.substr(0, good.size() - 3)); }, ""},
      {"oversized", [&](const fs::path& p) { WriteRecordFile(p, good + std::string(1048576, ' ')); },
       "appupdate: update file exceeds its size limit"},
      {"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "open " + record().string() + ": Too many levels of symbolic links"},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(outside, p); },
       "appupdate: update file is linked or not regular"},
      {"readable by others", [&](const fs::path& p) { WriteRecordFile(p, good, 0644); }, "appupdate: update file is not private"},
  };
  // Giving a file to another account needs root, so this case is added only then and the others
  // run for an ordinary user too.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another account",
                     [&](const fs::path& p) {
                       WriteRecordFile(p, good);
                       ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
                     },
                     "appupdate: update file is not private"});
  }
  for (const Case& c : cases) {
    // Removes the name and not what it leads to. Without this, the write that follows the hard
    // link case would truncate outside.json through the shared file, and creating the links would
    // fail on the existing name.
    fs::remove(record());
    c.make(record());
    auto bytes = appupdate::readPrivateRegularFile(record(), appupdate::transactionRecordLimit);
    if (c.want.empty()) {
      // The file itself is in order here, so reading must succeed; the damage is for the decoder
      // to find.
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().Message();
      appupdate::Transaction t;
      EXPECT_FALSE(appupdate::unmarshalStrict(*bytes, t)) << c.name;
      continue;
    }
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(ReadRecordFile(outside), good) << "the link's target is untouched";
}

}  // namespace
