/*
 * Pins the exact JSON text of the hub's records and the exact wording of the app messages, so a
 * renamed key, a moved field or an edited sentence fails here. The record tests build a plain
 * value, turn it into JSON and compare the whole text or its key order. The message test runs a
 * table of kind, app and holder through both message functions. The tests share no state and need
 * no collaborators, so they can run in any order.
 */
#include "producthub/records.h"

#include <gtest/gtest.h>

#include "producthub/messages.h"

namespace producthub {
namespace {

using Json = nlohmann::ordered_json;

// Compact output, with non-ASCII text kept as raw UTF-8 and not escaped, so the expected strings
// below can hold "é" itself. The replace handler writes a bad byte as U+FFFD where the default
// handler would throw.
std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Compares the text and not parsed JSON, because only the text shows the order of the keys and
// that empty fields are still written.
TEST(RecordsTest, EmptySnapshotWritesEveryKeyInOrder) {
  Snapshot s;
  s.Platform = kPlatformWindows;
  EXPECT_EQ(Marshal(s),
            R"({"platform":"windows","zevko":{"productId":"","state":"","truth":"","installation":"","update":"",)"
            R"("operation":"","installedVersion":"","availableVersion":"","actions":{"install":false,)"
            R"("repair":false,"open":false,"update":false,"checkForUpdates":false,"uninstall":false,)"
            R"("retry":false,"cancel":false,"refresh":false},"operationPhase":"","updatePhase":"",)"
            R"("uninstallPhase":"","uninstallOutcome":"","uninstallReason":"","uninstallRetrySafe":false,)"
            R"("operationStatus":"","failedPhase":"","failureKind":"","retrySafe":false,"softwareChanged":false,)"
            R"("editorOpened":false,"reason":"","checkedAt":""},"apps":{},"actionError":""})");
  // Counts top-level keys, so the nested actions object counts as one. A field added to either
  // record has to change its number here, and the expected texts too.
  EXPECT_EQ(ToJSON(s.Zevko).size(), 23u);
  EXPECT_EQ(ToJSON(AppSnapshot{}).size(), 19u);
}

// Every field lands under its own key: a distinct value per field shows
// any two fields swapped.
TEST(RecordsTest, FilledRowsWriteEachFieldUnderItsKey) {
  // The values are positional and follow the order of declaration in the struct, so a field
  // inserted in the middle shifts those after it. The nine action flags alternate, so that two
  // neighbours written under each other's key change the text.
  ZevkoSnapshot z{"zevko", "update-available", "known", "installed", "available", "idle", "1.2.0", "1.3.0",
                  ActionAvailability{true, false, true, false, true, false, true, false, true},
                  "readiness", "update_working", "removing", "incomplete", "un reason", true, "completed",
                  "zevko_startup", "startup-failed", false, true, false, "Zevko is ready.", "2026-03-05T12:03:07Z"};
  EXPECT_EQ(Dump(ToJSON(z)),
            R"({"productId":"zevko","state":"update-available","truth":"known","installation":"installed",)"
            R"("update":"available","operation":"idle","installedVersion":"1.2.0","availableVersion":"1.3.0",)"
            R"("actions":{"install":true,"repair":false,"open":true,"update":false,"checkForUpdates":true,)"
            R"("uninstall":false,"retry":true,"cancel":false,"refresh":true},"operationPhase":"readiness",)"
            R"("updatePhase":"update_working","uninstallPhase":"removing","uninstallOutcome":"incomplete",)"
            R"("uninstallReason":"un reason","uninstallRetrySafe":true,"operationStatus":"completed",)"
            R"("failedPhase":"zevko_startup","failureKind":"startup-failed","retrySafe":false,)"
            R"("softwareChanged":true,"editorOpened":false,"reason":"Zevko is ready.",)"
            R"("checkedAt":"2026-03-05T12:03:07Z"})");

  // The extras are given as b, B, é, a and must come out as B, a, b, é: their first bytes are
  // 0x42, 0x61, 0x62 and 0xC3. The value of "a" is a lone quote, which must be written escaped.
  // The empty checkedAt at the end must keep its key.
  AppSnapshot app{"saxel", "Saxel", true, "installed-active", "known", "installed", "current", "idle", "2.0.0",
                  "2.1.0", "known", true, "zevko", "operation-busy", true,
                  ActionAvailability{false, true, false, true, false, true, false, true, false},
                  {{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}, {"a", "\""}}, "message text", ""};
  EXPECT_EQ(Dump(ToJSON(app)),
            R"({"productId":"saxel","displayName":"Saxel","offered":true,"state":"installed-active",)"
            R"("truth":"known","installation":"installed","update":"current","operation":"idle",)"
            R"("installedVersion":"2.0.0","availableVersion":"2.1.0","latestCheck":"known","busy":true,)"
            R"("busyHolder":"zevko","failureKind":"operation-busy","retrySafe":true,)"
            R"("actions":{"install":false,"repair":true,"open":false,"update":true,"checkForUpdates":false,)"
            R"("uninstall":true,"retry":false,"cancel":true,"refresh":false},)"
            R"("extras":{"B":"1","a":"\"","b":"2","é":"3"},"message":"message text","checkedAt":""})");
}

// Byte order is not alphabetical order: "Zeta" starts with 0x5A and so comes before "corvinel" at
// 0x63, while the accented id starts with 0xC3 and comes last.
TEST(RecordsTest, AppsAreWrittenInByteOrderOfTheirIds) {
  Snapshot s;
  s.Platform = kPlatformWindows;
  for (std::string id : {"saxel", "corvinel", "Zeta", "\xc3\xa9tude"}) s.Apps[id].ProductID = id;
  // Held as a copy, since the object ToJSON returns is gone after this statement and the iterators
  // below need one that lives on. The ordered JSON type keeps insertion order, so the keys read
  // back in the order they were written.
  Json apps = ToJSON(s)["apps"];
  std::vector<std::string> keys;
  for (auto it = apps.begin(); it != apps.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "corvinel", "saxel", "\xc3\xa9tude"}));
  // An empty table must be an object, not null or an empty array.
  EXPECT_EQ(ToJSON(AppSnapshot{})["extras"].dump(), "{}");
}

// Covers the fallbacks as well as the plain sentences. An empty kind gives an empty text even when
// names are passed, an unlisted kind gives a general sentence, and an empty app or holder gets
// neutral wording. The rows with "{App}" and "{Holder} {App}" as names check that inserted text is
// not itself expanded: the holder comes out as typed, without "Saxel" in it.
TEST(AppFailureMessageTest, SentenceTable) {
  struct Case {
    const char* kind;
    const char* app;
    const char* holder;
    const char* want;
  } cases[] = {
      {"", "Saxel", "Zevko", ""},
      {"version-mismatch", "Saxel", "",
       "Saxel reports a different version than the release that was installed. Try again."},
      {"operation-busy", "Saxel", "Zevko",
       "Zevko is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"operation-busy", "Saxel", "", "Another install or update is in progress. Wait for it to finish, then try again."},
      {"operation-busy", "", "", "Another install or update is in progress. Wait for it to finish, then try again."},
      {"no-such-kind", "Corvinel", "", "Something went wrong with Corvinel. Try again."},
      {"startup-failed", "", "", "the app could not open. Try again."},
      {"unavailable", "", "", "This app is not available in this version of Quorvantide."},
      {"unavailable", "Saxel", "", "Saxel is not available in this version of Quorvantide."},
      {"purge-protected", "Corvinel", "",
       "Corvinel was not removed. Quorvantide could not confirm that removing the Corvinel data keeps the Corvinel "
       "backups safe. Remove Corvinel and keep its data, or move the backup location."},
      {"app-busy", "{App}", "", "Close {App}, then select Try again."},
      {"operation-busy", "Saxel", "{Holder} {App}",
       "{Holder} {App} is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"release-changed", "Saxel", "",
       "A newer Saxel release was published during the update. Saxel was not changed. Check for updates, then try "
       "again."},
      {"action-unavailable", "Saxel", "", "This action is not available for Saxel."},
      {"uninstall-incomplete", "Saxel", "",
       "Saxel was not fully removed. Some Saxel files remain on this computer. Try again to finish."},
  };
  for (const auto& c : cases) {
    // The rows share the same two checks, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.kind) + " / " + c.app + " / " + c.holder);
    EXPECT_EQ(AppFailureMessage(c.kind, c.app, c.holder), c.want);
    EXPECT_EQ(AppMessage(c.kind, c.app, c.holder), c.want);
  }
}

}  // namespace
}  // namespace producthub
