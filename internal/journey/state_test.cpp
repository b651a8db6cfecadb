/*
 * Checks the state record from its file bytes through to the rules that correct it. Most tests run
 * a table of cases whose label is printed on failure. Parsing and encoding are tied together by a
 * round trip, while Reconcile and Reset get a deliberately stale record, so that a field they
 * forget to clear, keep or restamp shows up. A fixed time stands in for the clock, which makes
 * whole records comparable; the identifiers, being random, are checked for form and difference
 * instead.
 */
#include "journey/state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "seam/crypto/encoding.h"

namespace journey {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T09:30:00Z
const context::Time kNow = context::Time(std::chrono::seconds(1772357400));
// The same instant as kNow in written form. The two must change together, since the tests expect
// records stamped with kNow to carry this text.
const std::string kNowText = "2026-03-01T09:30:00Z";

// As long as a randomID result. The two differ in their letter, so swapping the request and
// operation fields would fail a comparison.
const std::string kRequest(32, 'a');
const std::string kOperation(32, 'b');

// Each case must fail as a whole; no partly read record comes back. The nesting case puts 70
// arrays under the unknown key "x", which shows that the depth limit also covers content that
// would otherwise be ignored. Invalid UTF-8 is refused here, although encodeState replaces it when
// writing.
TEST(StateParseTest, RefusesWhatIsNotOneRecord) {
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"schema 2", R"({"schemaVersion":2,"stage":"none","updatedAt":""})"},
      {"schema missing", R"({"stage":"none","updatedAt":""})"},
      {"schema as text", R"({"schemaVersion":"1","stage":"none"})"},
      {"schema as a float literal", R"({"schemaVersion":1.0,"stage":"none"})"},
      {"unknown stage", R"({"schemaVersion":1,"stage":"ready"})"},
      {"stage missing", R"({"schemaVersion":1,"updatedAt":"2026-03-01T09:30:00Z"})"},
      {"stage null", R"({"schemaVersion":1,"stage":null})"},
      {"stage in another case", R"({"schemaVersion":1,"stage":"None"})"},
      {"stage as a number", R"({"schemaVersion":1,"stage":3})"},
      {"flag as text", R"({"schemaVersion":1,"stage":"none","guidanceDismissed":"true"})"},
      {"second value after the record", R"({"schemaVersion":1,"stage":"none"}{"schemaVersion":1,"stage":"none"})"},
      {"trailing garbage", R"({"schemaVersion":1,"stage":"none"}x)"},
      {"duplicate stage", R"({"schemaVersion":1,"stage":"failed","stage":"none"})"},
      {"empty file", ""},
      {"only white space", " \n"},
      {"truncated", R"({"schemaVersion":1,"stage":"none","updatedAt":"2026-03-)"},
      {"an array", R"([{"schemaVersion":1,"stage":"none"}])"},
      {"null", "null"},
      {"invalid UTF-8 in a text", "{\"schemaVersion\":1,\"stage\":\"none\",\"failure\":\"\xff\"}"},
      {"nested past the depth limit", R"({"schemaVersion":1,"stage":"none","x":)" + std::string(70, '[') +
                                          std::string(70, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto state = parseState(c.bytes);
    // The error may be read only from a result without a value. This assertion leaves the whole
    // test, so later cases do not run after it fails.
    ASSERT_FALSE(state.has_value());
    // Whatever went wrong inside the reader, callers can compare with this one error.
    EXPECT_EQ(state.error(), ErrCorruptState);
  }
}

// The tolerant side of the parser: keys may come in any order, and apart from the schema version
// and the stage they may be missing. The failure text is not checked against the known classes, so
// "later-kind" survives reading.
TEST(StateParseTest, AcceptsRecordsWithMissingAndUnknownKeys) {
  struct Case {
    const char* why;
    std::string bytes;
    State want;
  } cases[] = {
      {"an unknown key is ignored", R"({"schemaVersion":1,"note":{"a":[1]},"stage":"installed","updatedAt":"t"})",
       {.SchemaVersion = 1, .Stage = "installed", .UpdatedAt = "t"}},
      {"no updatedAt", R"({"schemaVersion":1,"stage":"none"})", {.SchemaVersion = 1, .Stage = "none"}},
      {"null texts read as empty", R"({"schemaVersion":1,"stage":"none","failure":null,"requestId":null})",
       {.SchemaVersion = 1, .Stage = "none"}},
      {"every field, in another order",
       R"({"updatedAt":"u","guidanceDismissed":true,"editorOpenedAt":"e","failure":"install_integrity",)"
       R"("installOperationId":"o","requestId":"r","stage":"failed","schemaVersion":1})",
       {1, "failed", "r", "o", "install_integrity", "e", true, "u"}},
      {"a failure outside the table passes", R"({"schemaVersion":1,"stage":"failed","failure":"later-kind"})",
       {.SchemaVersion = 1, .Stage = "failed", .Failure = "later-kind"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto state = parseState(c.bytes);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_EQ(*state, c.want);
  }
}

// Compares whole strings, so key order, spacing and omitted fields all count. A changed byte here
// means a changed file format.
TEST(StateEncodeTest, ExactBytes) {
  struct Case {
    const char* why;
    State state;
    std::string want;
  } cases[] = {
      {"empty and false fields are left out, updatedAt is not",
       {.SchemaVersion = 1, .Stage = "none"},
       R"({"schemaVersion":1,"stage":"none","updatedAt":""})"},
      {"a record in the middle of an install run",
       {.SchemaVersion = 1, .Stage = "installing", .RequestID = kRequest, .InstallOperationID = kOperation,
        .UpdatedAt = kNowText},
       R"({"schemaVersion":1,"stage":"installing","requestId":")" + kRequest + R"(","installOperationId":")" +
           kOperation + R"(","updatedAt":"2026-03-01T09:30:00Z"})"},
      {"every field, in key order",
       {1, "failed", "r", "o", "install", "2026-03-01T09:00:00Z", true, kNowText},
       R"({"schemaVersion":1,"stage":"failed","requestId":"r","installOperationId":"o","failure":"install",)"
       R"("editorOpenedAt":"2026-03-01T09:00:00Z","guidanceDismissed":true,"updatedAt":"2026-03-01T09:30:00Z"})"},
      {"special characters are escaped",
       {.SchemaVersion = 1, .Stage = "failed", .Failure = "a\"b\\c\n"},
       R"({"schemaVersion":1,"stage":"failed","failure":"a\"b\\c\n","updatedAt":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(encodeState(c.state), c.want);
    // Reading back must give an equal record, which shows that a field left out returns as its
    // default. This holds for records that have schema 1, a known stage and valid UTF-8, as all
    // these cases do.
    auto back = parseState(encodeState(c.state));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.state);
  }
}

// The number opening each label names the rule being tested. An absent package shows how stage and
// failure combine: "failed" with "install_integrity" becomes "none" with no failure (3b), while
// "failed" with "install" stays as it is (3c).
TEST(ReconcileTest, RuleTable) {
  const Truth nothing{};
  // Known and not present means the package is surely missing. With PackageKnown false, as in the
  // value above, its absence proves nothing, and an "installing" record stays "installing" instead
  // of falling back to "none".
  const Truth absent{.PackageKnown = true};
  const Truth silent{.PackageKnown = true, .PackagePresent = true};
  const Truth unhealthy{.PackageKnown = true, .PackagePresent = true, .Reachable = true};
  const Truth healthy{.PackageKnown = true, .PackagePresent = true, .Reachable = true, .Healthy = true};
  // Rule 1 must hold on health alone, even when the package's presence could not be determined.
  const Truth healthy_unknown_package{.Reachable = true, .Healthy = true};
  struct Case {
    const char* why;
    Truth truth;
    std::string stage, failure;
    std::string want_stage, want_failure;
    bool keeps_operation = false;
  } cases[] = {
      {"1: healthy always ends installed", healthy, "failed", "install", "installed", ""},
      {"1: healthy clears the identifiers of a run", healthy_unknown_package, "installing", "", "installed", ""},
      {"1: installed stays installed", healthy, "installed", "", "installed", ""},
      {"2: a cut-off run with a silent package failed", silent, "installing", "", "failed", "install"},
      {"3a: absent and none", absent, "none", "", "none", ""},
      {"3a: absent and none keeps an odd failure", absent, "none", "unavailable", "none", "unavailable"},
      {"3b: a damaged installation is gone", absent, "failed", "install_integrity", "none", ""},
      {"3c: a failed install stays visible", absent, "failed", "install", "failed", "install"},
      {"3c: any other failure stays", absent, "failed", "unavailable", "failed", "unavailable"},
      {"3d: installed but absent", absent, "installed", "", "none", ""},
      {"3d: confirming but absent", absent, "confirming", "install", "none", ""},
      {"3e: a cut-off run without a package", absent, "installing", "", "none", "install"},
      {"3f: any other stage text", absent, "weird", "unavailable", "none", "unavailable"},
      {"4: installed but not answering", silent, "installed", "install", "confirming", ""},
      {"4: installed and nothing known", nothing, "installed", "", "confirming", ""},
      {"4: installed, reachable, unhealthy", unhealthy, "installed", "", "confirming", ""},
      {"5: a cut-off run while nothing is known keeps its operation", nothing, "installing", "", "installing", "",
       true},
      {"5: confirming while silent", silent, "confirming", "", "confirming", ""},
      {"5: failed while nothing is known", nothing, "failed", "install", "failed", "install"},
      {"5: a run reached but unhealthy", unhealthy, "installing", "", "installing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Schema 7 and the stamp "old" are wrong on purpose, so the checks below pass only if
    // Reconcile writes both itself. Both identifiers and the guidance fields are filled in every
    // case, whatever the stage.
    State stored{7, c.stage, kRequest, kOperation, c.failure, "2026-02-01T00:00:00Z", true, "old"};
    State got = Reconcile(c.truth, kNow, stored);
    EXPECT_EQ(got.Stage, c.want_stage);
    EXPECT_EQ(got.Failure, c.want_failure);
    EXPECT_EQ(got.SchemaVersion, 1);
    EXPECT_EQ(got.UpdatedAt, kNowText);
    // The request identifier goes even in the case that keeps its operation.
    EXPECT_EQ(got.RequestID, "");
    // Staying at "installing" is not enough to keep the operation: it survives when nothing is
    // known, but is dropped when Zevko was reached and found unhealthy.
    EXPECT_EQ(got.InstallOperationID, c.keeps_operation ? kOperation : "");
    EXPECT_EQ(got.EditorOpenedAt, "2026-02-01T00:00:00Z");
    EXPECT_TRUE(got.GuidanceDismissed);
  }
}

// The stored record has every field filled, and its stage "failed" is not an expected result, so
// anything carried over would be noticed.
TEST(ResetTest, KeepsOnlyWhatWasObserved) {
  const State stored{1, "failed", kRequest, kOperation, "install", "2026-02-01T00:00:00Z", true, "old"};
  struct Case {
    const char* why;
    Truth truth;
    std::string want_stage;
  } cases[] = {
      {"nothing known", {}, "none"},
      {"reachable but unhealthy", {.PackageKnown = true, .PackagePresent = true, .Reachable = true}, "none"},
      {"healthy", {.Reachable = true, .Healthy = true}, "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Comparing the whole record also proves the identifiers, failure and guidance fields empty,
    // where Reconcile would have kept the guidance.
    EXPECT_EQ(Reset(c.truth, kNow, stored), (State{.SchemaVersion = 1, .Stage = c.want_stage, .UpdatedAt = kNowText}));
  }
}

TEST(StateTest, OpenEnabledOnlyWhenInstalled) {
  // The loop variable is a std::string, so the comparison below is by text and not by pointer. The
  // empty stage of a default State is covered too.
  for (std::string stage : {"none", "installing", "confirming", "installed", "failed", ""}) {
    EXPECT_EQ(OpenEnabled(State{.Stage = stage}), stage == "installed") << stage;
  }
}

TEST(StateTest, TimestampsAreUTCWholeSeconds) {
  // The fraction is cut off, not rounded: 999 ms past 09:30:00 still gives 09:30:00.
  EXPECT_EQ(timestamp(kNow + 999ms), kNowText);
  EXPECT_EQ(Fresh(kNow), (State{.SchemaVersion = 1, .Stage = "none", .UpdatedAt = kNowText}));
}

// The set drops repeats, so a size of 8 after 8 draws means that all differ. With 128 random bits,
// a chance repeat is practically impossible.
TEST(StateTest, RandomIDsAre32LowerHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = randomID();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(seam::crypto::IsLowerHex(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace journey
