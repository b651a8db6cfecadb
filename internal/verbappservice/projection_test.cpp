/*
 * Checks the projection by building State values by hand and comparing the rows that project
 * gives; no provider, thread or clock takes part. The large table covers the state word, update
 * word, actions, retry flag and message together, since they are derived from the same few fields
 * and have to agree. Smaller tests cover the remaining fields, the whole default row, the JSON
 * form and the version comparison. Expected words are written out as literals instead of the named
 * constants, so a changed constant fails here.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "appdescriptor/appdescriptor.h"
#include "producthub/records.h"
#include "verbappservice/state.h"

namespace verbappservice {
namespace {

// Dereferences the lookup unchecked, so these tests need "saxel" in the compiled registry.
appdescriptor::Descriptor saxel() { return *appdescriptor::Lookup("saxel"); }

// An installed Saxel whose status and version were read.
State installed(std::string version = "1.2.0") {
  State st;
  st.truth = "known";
  st.installation = "installed";
  // Without this flag the row would stay at unknown and offer no open, update check or uninstall,
  // whatever the version says.
  st.statusRead = true;
  st.version = std::move(version);
  return st;
}

// Flags written in the order install, repair, open, update, checkForUpdates,
// uninstall, retry, cancel, refresh.
producthub::ActionAvailability flags(const std::string& bits) {
  producthub::ActionAvailability a;
  bool* order[] = {&a.Install, &a.Repair, &a.Open, &a.Update, &a.CheckForUpdates,
                   &a.Uninstall, &a.Retry, &a.Cancel, &a.Refresh};
  // Takes at most nine characters, one for each pointer above; a longer text would index past the
  // array. Thus "010000001" sets repair and refresh, and "001111001" sets open, update,
  // checkForUpdates, uninstall and refresh.
  for (std::size_t i = 0; i < bits.size(); ++i) *order[i] = bits[i] == '1';
  return a;
}

// One input state and the parts of its row that are derived rather than copied. The fields are
// filled by position, so their order has to match the table.
struct RowCase {
  const char* name;
  State st;
  const char* state;
  const char* update;
  const char* actions;  // as flags()
  bool retrySafe;
  const char* message;
};

// Works on its own copy, so a case can start from installed() and change only what it is about.
// The change is a plain function pointer, which means that the lambdas passed here cannot capture
// anything.
State with(State st, void (*change)(State&)) {
  change(st);
  return st;
}

TEST(ProjectionTest, RowsInTheirPrecedence) {
  // Many cases set two things that compete, to show which one wins. With verification-failed and
  // v1.3.0 over 1.2.0, the failure decides the state word, yet the update word is still available
  // and the flags "011111001" offer repair beside update. A contract mismatch gives "000000001"
  // with or without a status, because actions returns before it looks at the status.
  const RowCase cases[] = {
      {"never observed", State{}, "unknown", "unknown", "000000001", false, ""},
      {"uninstalled", with(State{}, [](State& s) { s.truth = "known", s.installation = "uninstalled"; }),
       "uninstalled", "unknown", "100000001", false, ""},
      {"uninstalled with a failure calls for attention but may install",
       with(State{}, [](State& s) { s.installation = "uninstalled", s.failure = "uninstall-incomplete"; }),
       "needs-attention", "unknown", "100000001", true,
       "Saxel was not fully removed. Some Saxel files remain on this computer. Try again to finish."},
      {"status unreadable, unclassified",
       with(installed(""), [](State& s) { s.truth = "unreachable", s.statusRead = false, s.failure = "unknown"; }),
       "needs-attention", "unknown", "000000001", true, "Something went wrong with Saxel. Try again."},
      {"installed, status unread, no failure: refresh only",
       with(installed(""), [](State& s) { s.statusRead = false; }), "unknown", "unknown", "000000001", false, ""},
      {"not installed correctly", with(installed(""), [](State& s) { s.statusRead = false, s.failure = "recovery-needed"; }),
       "needs-attention", "unknown", "010000001", true, "Saxel is not installed correctly. Select Repair to install it again."},
      {"version mismatch with a status read offers repair beside the rest",
       with(installed(), [](State& s) { s.failure = "version-mismatch"; }), "needs-attention", "unknown", "011011001",
       true, "Saxel reports a different version than the release that was installed. Try again."},
      {"verification failed, status read, update known",
       with(installed(), [](State& s) { s.failure = "verification-failed", s.available = "v1.3.0"; }),
       "needs-attention", "available", "011111001", true,
       "Quorvantide could not verify Saxel. Select Repair to install it again."},
      {"contract mismatch without a status",
       with(installed(""), [](State& s) { s.statusRead = false, s.failure = "contract-mismatch"; }), "needs-attention",
       "unknown", "000000001", false,
       "This version of Saxel does not work with this version of Quorvantide. Update Quorvantide or Saxel."},
      {"contract mismatch with a status",
       with(installed(), [](State& s) { s.failure = "contract-mismatch"; }), "needs-attention", "unknown",
       "000000001", false,
       "This version of Saxel does not work with this version of Quorvantide. Update Quorvantide or Saxel."},
      {"installed, latest unknown", installed(), "installed-active", "unknown", "001011001", false, ""},
      {"newer release", with(installed(), [](State& s) { s.available = "v1.3.0"; }), "update-available",
       "available", "001111001", false, ""},
      {"same release with a v", with(installed(), [](State& s) { s.available = "v1.2.0"; }), "installed-active",
       "current", "001011001", false, ""},
      {"same release", with(installed(), [](State& s) { s.available = "1.2.0"; }), "installed-active", "current",
       "001011001", false, ""},
      {"newer release needs a newer hub",
       with(installed(), [](State& s) { s.available = "1.3.0", s.requiresNewerHub = true; }), "installed-active",
       "current", "001011001", false, ""},
      {"unparsable installed version", with(installed("1.2"), [](State& s) { s.available = "1.3.0"; }),
       "installed-active", "current", "001011001", false, ""},
      {"unparsable latest version", with(installed(), [](State& s) { s.available = "latest"; }), "installed-active",
       "current", "001011001", false, ""},
      {"older release", with(installed("1.3.0"), [](State& s) { s.available = "1.2.9"; }), "installed-active",
       "current", "001011001", false, ""},
      {"refused for Zevko: the state follows the installation",
       with(installed(), [](State& s) { s.failure = "operation-busy", s.busyHolder = "zevko", s.available = "1.3.0"; }),
       "update-available", "available", "001111001", true,
       "Zevko is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"refused by another app",
       with(installed(), [](State& s) { s.failure = "operation-busy", s.busyHolder = "corvinel"; }),
       "installed-active", "unknown", "001011001", true,
       "Corvinel is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"refused by an unregistered holder",
       with(installed(), [](State& s) { s.failure = "operation-busy", s.busyHolder = "elsewhere"; }),
       "installed-active", "unknown", "001011001", true,
       "Another install or update is in progress. Wait for it to finish, then try again."},
      {"refused without a holder", with(State{}, [](State& s) {
         // No holder is set, so the message speaks of another install without naming an app. The
         // refusal does not call for attention, so the state stays uninstalled and install is
         // still offered.
         s.installation = "uninstalled", s.failure = "operation-busy";
       }),
       "uninstalled", "unknown", "100000001", true,
       "Another install or update is in progress. Wait for it to finish, then try again."},
      {"action refused by the catalog", with(installed(), [](State& s) { s.failure = "action-unavailable"; }),
       "installed-active", "unknown", "001011001", false, "This action is not available for Saxel."},
      {"hub too old is not retry-safe", with(installed(), [](State& s) { s.failure = "hub-too-old"; }),
       "needs-attention", "unknown", "001011001", false,
       "This Saxel release needs a newer Quorvantide. Update Quorvantide, then try again."},
      {"purge protected is not retry-safe", with(installed(), [](State& s) { s.failure = "purge-protected"; }),
       "needs-attention", "unknown", "001011001", false,
       "Saxel was not removed. Quorvantide could not confirm that removing the Saxel data keeps the Saxel backups "
       "safe. Remove Saxel and keep its data, or move the backup location."},
      {"unavailable is not retry-safe", with(installed(), [](State& s) { s.failure = "unavailable"; }),
       "needs-attention", "unknown", "001011001", false, "Saxel is not available in this version of Quorvantide."},
      {"installing", with(State{}, [](State& s) { s.running = true, s.operation = "installing"; }), "installing",
       "unknown", "000000000", false, ""},
      {"updating", with(installed(), [](State& s) {
         // 1.3.0 is newer than the installed 1.2.0, but updateState asks for a running update
         // before it compares versions. The word is therefore updating, and the flags are all zero
         // because project skips actions while busy.
         s.running = true, s.operation = "updating", s.available = "1.3.0";
       }),
       "updating", "updating", "000000000", false, ""},
      {"uninstalling", with(installed(), [](State& s) { s.running = true, s.operation = "uninstalling"; }),
       "uninstalling", "unknown", "000000000", false, ""},
      {"running with a failure is still busy and not retry-safe",
       with(installed(), [](State& s) { s.running = true, s.operation = "installing", s.failure = "unknown"; }),
       "installing", "unknown", "000000000", false, "Something went wrong with Saxel. Try again."},
      {"an update word while idle is not updating",
       with(installed(), [](State& s) { s.operation = "updating", s.available = "1.3.0"; }), "update-available",
       "available", "001111001", false, ""},
  };
  for (const auto& c : cases) {
    // The loop goes on after a failed expectation, so the trace is what tells which case it
    // belongs to.
    SCOPED_TRACE(c.name);
    auto row = project(saxel(), c.st);
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.Update, c.update);
    // Compares the complete set of flags, so an action offered by mistake fails as surely as a
    // missing one.
    EXPECT_EQ(row.Actions, flags(c.actions));
    EXPECT_EQ(row.RetrySafe, c.retrySafe);
    EXPECT_EQ(row.Message, c.message);
    EXPECT_EQ(row.Busy, c.st.running);
  }
}

TEST(ProjectionTest, NeverObservedRowWhole) {
  // The default State carries the words unknown and idle itself; project copies them and derives
  // the rest.
  auto row = project(saxel(), State{});
  // Fields not set below are expected at their defaults: empty versions, holder, failure, message
  // and check time, no extras, not busy and not retry-safe. Comparing whole rows catches a field
  // that project fills unexpectedly.
  producthub::AppSnapshot want;
  want.ProductID = "saxel";
  want.DisplayName = "Saxel";
  want.Offered = true;
  want.State = "unknown";
  want.Truth = "unknown";
  want.Installation = "unknown";
  want.Update = "unknown";
  want.Operation = "idle";
  want.LatestCheck = "unknown";
  // Refresh is the one action offered while the installation is unknown, since observing the app
  // is what can settle it.
  want.Actions.Refresh = true;
  EXPECT_EQ(row, want);
}

// Covers the four combinations of a check under way and a known release. The check wins: with
// 1.3.0 known and a check running, the word is checking.
TEST(ProjectionTest, LatestCheckWords) {
  struct Case {
    const char* name;
    bool checking;
    const char* available;
    const char* want;
  } cases[] = {
      {"nothing known", false, "", "unknown"},
      {"known", false, "1.3.0", "known"},
      {"checking hides what is known", true, "1.3.0", "checking"},
      {"first check", true, "", "checking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = installed();
    st.checkingLatest = c.checking;
    st.available = c.available;
    EXPECT_EQ(project(saxel(), st).LatestCheck, c.want);
  }
}

TEST(ProjectionTest, CheckedAtIsUtcWholeSeconds) {
  State st = installed();
  // The installed state has every other observed field set but no time, which shows that the empty
  // text depends on the time alone.
  EXPECT_EQ(project(saxel(), st).CheckedAt, "");
  // The 999 milliseconds are cut off, not rounded: the text ends in 05, where rounding would give
  // 06.
  st.checkedAt = context::Time(std::chrono::seconds(1772359205) + std::chrono::milliseconds(999));
  EXPECT_EQ(project(saxel(), st).CheckedAt, "2026-03-01T10:00:05Z");
}

TEST(ProjectionTest, ExtrasAreCopiedIntoTheRow) {
  State st = installed();
  // project passes on whatever the state holds. Keys that the descriptor does not declare are
  // dropped earlier, when the provider stores an observation.
  st.extras = {{"storage_location", "/srv/saxel"}};
  EXPECT_EQ(project(saxel(), st).Extras, (std::map<std::string, std::string>{{"storage_location", "/srv/saxel"}}));
}

// The row in the form the page reads: every key, in order, extras an object
// even when the app reported none.
TEST(ProjectionTest, RowJSONAsThePageReadsIt) {
  // The row is for Corvinel while Zevko holds the lock, so the message can show that the holder's
  // display name is used and not the row's own.
  State st;
  st.truth = "known";
  st.installation = "uninstalled";
  st.failure = "operation-busy";
  st.busyHolder = "zevko";
  st.checkedAt = context::Time(std::chrono::seconds(1772359200));
  // Compares the dumped text and not a parsed object, because only the text shows the order of the
  // keys. Note that retrySafe is true while the retry action is false: they are separate fields,
  // and actions does not set the latter.
  EXPECT_EQ(producthub::ToJSON(project(*appdescriptor::Lookup("corvinel"), st)).dump(),
            R"({"productId":"corvinel","displayName":"Corvinel","offered":true,"state":"uninstalled",)"
            R"("truth":"known","installation":"uninstalled","update":"unknown","operation":"idle",)"
            R"("installedVersion":"","availableVersion":"","latestCheck":"unknown","busy":false,)"
            R"("busyHolder":"zevko","failureKind":"operation-busy","retrySafe":true,)"
            R"("actions":{"install":true,"repair":false,"open":false,"update":false,"checkForUpdates":false,)"
            R"("uninstall":false,"retry":false,"cancel":false,"refresh":true},"extras":{},)"
            R"("message":"Zevko is being installed, updated, or changed. Wait for it to finish, then try again.",)"
            R"("checkedAt":"2026-03-01T10:00:00Z"})");
}

TEST(NewerTest, Versions) {
  struct Case {
    const char* latest;
    const char* installed;
    bool want;
  } cases[] = {
      {"1.3.0", "1.2.0", true},     {"v1.3.0", "1.2.0", true},  {"1.3.0", "v1.2.0", true},
      {"v1.2.0", "1.2.0", false},   {"1.2.0", "1.3.0", false},  {"", "1.2.0", false},
      {"1.3.0", "", false},         {"", "", false},            {"1.3", "1.2.0", false},
      {"1.3.0", "1.2", false},      {"V1.3.0", "1.2.0", false}, {"1.3.0-rc.1", "1.3.0-beta.2", true},
      {"1.3.0", "1.3.0-rc.1", true}, {"1.10.0", "1.9.0", true},
  };
  for (const auto& c : cases) {
    // Built as a std::string first, since two character pointers cannot be joined with a plus.
    SCOPED_TRACE(std::string(c.latest) + " over " + c.installed);
    EXPECT_EQ(newer(c.latest, c.installed), c.want);
  }
}

}  // namespace
}  // namespace verbappservice
