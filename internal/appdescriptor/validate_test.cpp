/*
 * Checks Validate from two sides: the compiled descriptors have to pass as they are, and a copy
 * with one deliberate change has to give one exact message or still pass. The second check is a
 * table whose rows name a compiled descriptor, a change to it and the expected text, and one loop
 * runs the rows through Lookup, the change and Validate. The table leans on the first test,
 * because a descriptor that was already invalid would report its own problem instead of the one a
 * row introduces. A last test looks at the error chain, which comparing message text cannot cover.
 */
#include <gtest/gtest.h>

#include <functional>

#include "appdescriptor/appdescriptor.h"
#include "semver/semver.h"

namespace appdescriptor {
namespace {

using namespace std::chrono_literals;

// The baseline for the table below: with a compiled descriptor that already breaks a rule, rows
// built on it could fail for a reason unrelated to their change. When both tests fail, start with
// this one.
TEST(ValidateTest, EveryCompiledDescriptorPasses) {
  for (const Descriptor& d : All()) {
    auto r = Validate(d);
    // GoogleTest evaluates the streamed part when the expectation fails, so r.error() is read just
    // when r holds an error. Moving that call out of the stream, for instance into a local
    // variable, would read the error of a successful result.
    EXPECT_TRUE(r.has_value()) << d.AppID << ": " << r.error().Message();
  }
}

// A new app id everywhere the rules tie it to other fields.
void Rename(Descriptor& d, const std::string& id) {
  // The entry points and the display name can stay as they are: the "ab1" row passes although
  // corvinel's paths still carry the old name. The rows with a malformed id stop at the id rule,
  // so the two identifiers below matter for the rows that are expected to pass.
  d.AppID = id;
  // Validate wants the package identifier to be this prefix plus the app id. Left at the old
  // value, "ab1" would satisfy the id pattern and then be refused with "pkg identifier must be
  // com.ostrevale.ab1".
  d.Mac.PkgIdentifier = "com.ostrevale." + id;
  // Held to the same form as the package identifier, letter case included:
  // "com.ostrevale.Corvinel" is refused for the id "corvinel".
  d.Mac.AppBundleID = "com.ostrevale." + id;
}

// One first character, 1 to 30 in the middle and one last character give a length of 3 to 32. So
// "ab" fails and "ab1" passes, and a hyphen is possible in the middle but not at either end.
const std::string kAppIDRule = "app id must match ^[a-z][a-z0-9-]{1,30}[a-z0-9]$";
// Starts with a space because rows append it straight after the quoted name. The bracketed group
// is optional, so "Z" alone passes, and the longest match is 1 + 62 + 1 = 64 characters, which
// makes 65 the first length refused. The ban on ".." is a separate condition: "Cor..vinel" matches
// the pattern and is refused for the two dots.
const std::string kSafeName = " must match ^[A-Za-z0-9](?:[A-Za-z0-9 ._-]{0,62}[A-Za-z0-9])?$ and contain no ..";
// Used for macOS paths. A doubled slash, a trailing slash and ".." share this text, and it wins
// over the protected root rule: "/usr/local/bin/zevko/../../.." would resolve to "/usr", yet the
// row expects the complaint about its spelling.
const std::string kNotClean = "path must be clean (no .., ., empty, or trailing segments)";
// Used for the Windows entry point, which is relative to Program Files. The rows reach this text
// with a forward slash, a drive colon, a percent sign, a tilde and an embedded NUL. Purge paths
// follow another rule, since their accepted form begins with "%ProgramData%".
const std::string kReserved = "path must be relative with backslash separators and no reserved characters";
// The segment rule for the Windows entry point. A leading backslash ends up here and not at the
// "must be relative" text, because splitting "\Ostrevale\Saxel\saxel.exe" at the backslashes gives
// an empty first segment.
const std::string kWinNotClean = "path must be clean (no empty, ., .., or trailing dot or space segments)";

// One compiled descriptor, one change, one exact message ("" passes).
TEST(ValidateTest, FirstBrokenRuleIsReported) {
  // One row of the table. Rows do not depend on each other or on their order, so a new one can go
  // into whichever group it fits.
  struct Case {
    // Appears in failure output alone and need not be unique: "trailing space" is used for three
    // apps, and "entry point required" for both platforms of corvinel. The app id and the expected
    // text printed beside it tell such rows apart.
    const char* name;
    // The choice of app matters because the rules differ between them. The zevko rows may zero the
    // timeouts, drop the Windows entry point and add further removal paths, where corvinel or
    // saxel rows get an error for the like. The saxel rows rely on its status extra
    // "storage_location". The id must be one that Lookup knows, since the result is dereferenced
    // without a check.
    const char* app;
    // A std::function and not a plain function pointer, because the lambdas for the 32 and 33
    // character ids capture local strings, and a capturing lambda does not convert to a function
    // pointer.
    std::function<void(Descriptor&)> change;
    // The whole message, from the "appdescriptor:" prefix and the quoted app id through "mac:" or
    // "windows:" to the rule. Quoted values are expected in escaped form: a tab shows as \t and a
    // backslash is doubled. For the no-break and ideographic spaces the expected text is built
    // with errors::Quote, so those rows do not settle how such characters are printed.
    std::string want;
  };
  // One over the limit. Both id strings are captured by reference in the table's lambdas, so they
  // have to be declared before the table and outlive it.
  const std::string id33(33, 'a');
  // The longest id accepted: 1 + 30 + 1 characters under the pattern.
  const std::string id32(32, 'a');
  // Several rows fix the order of checks as well as the rule. The trust keys "a", "b", "a", " c"
  // must report the duplicate and not the padded key after it, and the status key "mode " must be
  // called padded although it breaks the key pattern too. Others mark boundaries: "/usr/local" is
  // refused but "/usr/local/lib/zevko" passes, while "/Users" is closed with what lies below it,
  // and "/Users-old" passes because matching respects whole path segments.
  const Case cases[] = {
      // App id.
      {"2 characters", "corvinel", [](Descriptor& d) { Rename(d, "ab"); }, "appdescriptor: \"ab\": " + kAppIDRule},
      {"3 characters", "corvinel", [](Descriptor& d) { Rename(d, "ab1"); }, ""},
      {"32 characters", "corvinel", [&](Descriptor& d) { Rename(d, id32); }, ""},
      {"33 characters", "corvinel", [&](Descriptor& d) { Rename(d, id33); },
       "appdescriptor: \"" + id33 + "\": " + kAppIDRule},
      {"ends with a hyphen", "corvinel", [](Descriptor& d) { Rename(d, "corvinel-"); },
       "appdescriptor: \"corvinel-\": " + kAppIDRule},
      {"starts with a digit", "corvinel", [](Descriptor& d) { Rename(d, "1corvinel"); },
       "appdescriptor: \"1corvinel\": " + kAppIDRule},
      {"upper case", "corvinel", [](Descriptor& d) { Rename(d, "Corvinel"); },
       "appdescriptor: \"Corvinel\": " + kAppIDRule},
      {"only the first broken rule", "corvinel",
       [](Descriptor& d) {
         // Set directly and not through Rename, so the macOS identifiers stop matching as well.
         // Even with several rules broken at once, the id rule has to be the one reported.
         d.AppID = "X";
         // A second fault from the Windows group. If Validate joined its errors, or looked at
         // Windows before the app id, the exact comparison would fail.
         d.Windows.MSIManufacturer = "Other";
       },
       "appdescriptor: \"X\": " + kAppIDRule},

      // Display name.
      {"two dots", "corvinel", [](Descriptor& d) { d.DisplayName = "Cor..vinel"; },
       "appdescriptor: \"corvinel\": display name: \"Cor..vinel\"" + kSafeName},
      {"one letter", "zevko", [](Descriptor& d) { d.DisplayName = "Z"; }, ""},
      {"leading space", "zevko", [](Descriptor& d) { d.DisplayName = " Zevko"; },
       "appdescriptor: \"zevko\": display name: \" Zevko\"" + kSafeName},
      {"trailing space", "zevko", [](Descriptor& d) { d.DisplayName = "Zevko "; },
       "appdescriptor: \"zevko\": display name: \"Zevko \"" + kSafeName},
      {"65 characters", "zevko", [](Descriptor& d) { d.DisplayName = std::string(65, 'Z'); },
       "appdescriptor: \"zevko\": display name: \"" + std::string(65, 'Z') + "\"" + kSafeName},

      // Lifecycle.
      {"zevko-daemon for another app", "corvinel", [](Descriptor& d) { d.LifecycleKind = "zevko-daemon"; },
       "appdescriptor: \"corvinel\": only zevko uses the zevko-daemon lifecycle"},
      {"empty kind", "corvinel", [](Descriptor& d) { d.LifecycleKind = ""; },
       "appdescriptor: \"corvinel\": unknown lifecycle kind \"\""},
      {"kind in other letter case", "corvinel", [](Descriptor& d) { d.LifecycleKind = "Verbs-v1"; },
       "appdescriptor: \"corvinel\": unknown lifecycle kind \"Verbs-v1\""},

      // Trust keys.
      {"trailing space", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"key "}; },
       "appdescriptor: \"corvinel\": trust key id \"key \" is blank or padded"},
      {"blank", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"   "}; },
       "appdescriptor: \"corvinel\": trust key id \"   \" is blank or padded"},
      {"padded with a no-break space", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"\u00a0key"}; },
       "appdescriptor: \"corvinel\": trust key id " + errors::Quote("\u00a0key") + " is blank or padded"},
      {"padded with an ideographic space", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"key\u3000"}; },
       "appdescriptor: \"corvinel\": trust key id " + errors::Quote("key\u3000") + " is blank or padded"},
      {"ends in a letter of two bytes", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"schl\u00fcssel"}; }, ""},
      {"duplicate", "corvinel", [](Descriptor& d) { d.TrustKeyIDs = {"a", "b", "a", " c"}; },
       "appdescriptor: \"corvinel\": duplicate trust key id \"a\""},
      {"none", "corvinel", [](Descriptor& d) { d.TrustKeyIDs.clear(); },
       "appdescriptor: \"corvinel\": at least one trust key id is required"},
      {"padded staging key", "corvinel", [](Descriptor& d) { d.StagingTrustKeyIDs = {"\tstage"}; },
       "appdescriptor: \"corvinel\": staging trust key id \"\\tstage\" is blank or padded"},
      {"duplicate staging key", "corvinel", [](Descriptor& d) { d.StagingTrustKeyIDs = {"s", "s"}; },
       "appdescriptor: \"corvinel\": duplicate staging trust key id \"s\""},
      {"no staging keys", "corvinel", [](Descriptor& d) { d.StagingTrustKeyIDs.clear(); }, ""},
      {"staging key is a production key", "corvinel",
       [](Descriptor& d) { d.StagingTrustKeyIDs = {"zevko-catalog-staging-v1", "zevko-catalog-production-v1"}; },
       "appdescriptor: \"corvinel\": trust key id \"zevko-catalog-production-v1\" is both a staging and a "
       "production key"},

      // Minimum version.
      {"leading zero", "zevko", [](Descriptor& d) { d.MinimumVersion = "0.012.0"; },
       "appdescriptor: \"zevko\": minimum version: semver: \"0.012.0\" is not a valid SemVer 2.0 version"},
      {"no minimum", "zevko", [](Descriptor& d) { d.MinimumVersion = ""; }, ""},
      {"with a v", "zevko", [](Descriptor& d) { d.MinimumVersion = "v1.2.3-rc.1"; }, ""},

      // Status extras.
      {"key pattern", "saxel", [](Descriptor& d) { d.StatusExtras.push_back({"Mode", "token"}); },
       "appdescriptor: \"saxel\": status extra \"Mode\" must match ^[a-z][a-z0-9_]{0,63}$"},
      {"duplicate key", "saxel", [](Descriptor& d) { d.StatusExtras.push_back({"storage_location", "token"}); },
       "appdescriptor: \"saxel\": duplicate status extra \"storage_location\""},
      {"padded key", "saxel", [](Descriptor& d) { d.StatusExtras.push_back({"mode ", "token"}); },
       "appdescriptor: \"saxel\": status extra \"mode \" is blank or padded"},
      {"unknown type", "saxel", [](Descriptor& d) { d.StatusExtras[0].Type = "path"; },
       "appdescriptor: \"saxel\": status extra \"storage_location\" has no known value type (\"path\")"},
      {"more extras", "saxel",
       [](Descriptor& d) {
         // Both keys must be new to saxel's list, as a repeated key is an error of its own. This
         // one is the accepted counterpart of "Mode", which the key pattern refuses for its
         // capital letter.
         d.StatusExtras.push_back({"mode", "token"});
         // Covers a further known value type. An extra does not have to be named by a protected
         // path list to be valid.
         d.StatusExtras.push_back({"since", "rfc3339"});
       },
       ""},

      // Time limits.
      {"status 0", "corvinel", [](Descriptor& d) { d.Timeouts.Status = 0s; },
       "appdescriptor: \"corvinel\": status timeout must be positive"},
      {"start negative", "corvinel", [](Descriptor& d) { d.Timeouts.Start = -1ns; },
       "appdescriptor: \"corvinel\": start timeout must be positive"},
      {"update preflight 0", "saxel", [](Descriptor& d) { d.Timeouts.UpdatePreflight = 0s; },
       "appdescriptor: \"saxel\": update preflight timeout must be positive"},
      {"zevko keeps zeros", "zevko", [](Descriptor& d) { d.Timeouts = {}; }, ""},

      // macOS.
      {"pkg identifier", "corvinel", [](Descriptor& d) { d.Mac.PkgIdentifier = "com.ostrevale.saxel"; },
       "appdescriptor: \"corvinel\": mac: pkg identifier must be com.ostrevale.corvinel"},
      {"installer chain order", "corvinel", [](Descriptor& d) { std::swap(d.Mac.InstallerChain[1], d.Mac.InstallerChain[2]); },
       "appdescriptor: \"corvinel\": mac: installer chain is not the approved Ostrevale Developer ID chain"},
      {"team id", "corvinel", [](Descriptor& d) { d.Mac.TeamID = "r8wn3c5hjv"; },
       "appdescriptor: \"corvinel\": mac: team id is not the approved Ostrevale team"},
      {"bundle id", "corvinel", [](Descriptor& d) { d.Mac.AppBundleID = "com.ostrevale.Corvinel"; },
       "appdescriptor: \"corvinel\": mac: app bundle id must be com.ostrevale.corvinel"},
      {"app path relative", "zevko", [](Descriptor& d) { d.Mac.AppPath = "Applications/Zevko.app"; },
       "appdescriptor: \"zevko\": mac: app path: path must be absolute"},
      {"app path empty", "zevko", [](Descriptor& d) { d.Mac.AppPath = ""; },
       "appdescriptor: \"zevko\": mac: app path: path is required"},
      {"app path with NUL", "zevko", [](Descriptor& d) { d.Mac.AppPath = std::string("/Applications/Z\0.app", 21); },
       "appdescriptor: \"zevko\": mac: app path: path contains NUL"},
      {"app path doubled slash", "zevko", [](Descriptor& d) { d.Mac.AppPath = "/Applications//Zevko.app"; },
       "appdescriptor: \"zevko\": mac: app path: " + kNotClean},
      {"app path of four bytes", "zevko", [](Descriptor& d) { d.Mac.AppPath = "/Applications/.app"; },
       "appdescriptor: \"zevko\": mac: app path must be /Applications/<name>.app"},
      {"app path in a subfolder", "zevko", [](Descriptor& d) { d.Mac.AppPath = "/Applications/Sub/Zevko.app"; },
       "appdescriptor: \"zevko\": mac: app path must be /Applications/<name>.app"},
      {"app path without .app", "zevko", [](Descriptor& d) { d.Mac.AppPath = "/Applications/Zevko"; },
       "appdescriptor: \"zevko\": mac: app path must be /Applications/<name>.app"},
      {"app path not the display name", "corvinel",
       [](Descriptor& d) {
         // Well formed as /Applications/<name>.app, so what remains wrong is that the name differs
         // from the display name "Corvinel".
         d.Mac.AppPath = "/Applications/Other.app";
         // Moves the entry point into the renamed bundle. Left in Corvinel.app it would break the
         // <app path>/Contents/MacOS/<binary> rule too, and the row would then depend on which
         // check runs first.
         d.Mac.EntryPoint = "/Applications/Other.app/Contents/MacOS/corvinel";
       },
       "appdescriptor: \"corvinel\": mac: app path must be \"/Applications/Corvinel.app\""},
      {"entry point required", "corvinel", [](Descriptor& d) { d.Mac.EntryPoint = ""; },
       "appdescriptor: \"corvinel\": mac: entry point: path is required"},
      {"entry point trailing slash", "corvinel",
       [](Descriptor& d) { d.Mac.EntryPoint = "/Applications/Corvinel.app/Contents/MacOS/"; },
       "appdescriptor: \"corvinel\": mac: entry point: " + kNotClean},
      {"entry point deeper", "corvinel",
       [](Descriptor& d) { d.Mac.EntryPoint = "/Applications/Corvinel.app/Contents/MacOS/bin/corvinel"; },
       "appdescriptor: \"corvinel\": mac: entry point must be <app path>/Contents/MacOS/<binary>"},
      {"zevko entry point outside the bundle", "zevko",
       [](Descriptor& d) { d.Mac.EntryPoint = "/usr/local/bin/zevko"; },
       "appdescriptor: \"zevko\": mac: entry point must be <app path>/Contents/MacOS/<binary>"},
      {"launch argv required", "corvinel", [](Descriptor& d) { d.Mac.LaunchArgv.clear(); },
       "appdescriptor: \"corvinel\": mac: launch argv is required"},
      {"launch argv with NUL", "zevko", [](Descriptor& d) { d.Mac.LaunchArgv = {std::string("a\0b", 3)}; },
       "appdescriptor: \"zevko\": mac: launch argv entries must be non-empty and free of NUL"},
      {"two removal paths", "saxel", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/Applications/Saxel.app"); },
       "appdescriptor: \"saxel\": mac: at most one removal path is allowed: \"/Applications/Saxel.app\""},
      {"removal path in other letter case", "saxel",
       [](Descriptor& d) { d.Mac.RemovePathsElevated = {"/Applications/saxel.app"}; },
       "appdescriptor: \"saxel\": mac: removal path \"/Applications/saxel.app\" must be \"/Applications/Saxel.app\""},
      {"no removal path", "saxel", [](Descriptor& d) { d.Mac.RemovePathsElevated.clear(); }, ""},
      {"mac purge path", "saxel", [](Descriptor& d) { d.Mac.PurgePathsElevated = {"/Library/Application Support"}; },
       "appdescriptor: \"saxel\": mac: purge path \"/Library/Application Support\" must be \"/Library/Application "
       "Support/Saxel\""},
      {"zevko removes a protected root", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/usr/local"); },
       "appdescriptor: \"zevko\": mac: removal path \"/usr/local\": path is a protected system root"},
      {"protected root in other letter case", "zevko",
       [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/LIBRARY/launchdaemons"); },
       "appdescriptor: \"zevko\": mac: removal path \"/LIBRARY/launchdaemons\": path is a protected system root"},
      {"zevko removes the root", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/"); },
       "appdescriptor: \"zevko\": mac: removal path \"/\": path is a protected system root"},
      {"a protected tree itself", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/Users"); },
       "appdescriptor: \"zevko\": mac: removal path \"/Users\": path is inside a protected tree"},
      {"inside a protected tree in upper case", "zevko",
       [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/USERS/x"); },
       "appdescriptor: \"zevko\": mac: removal path \"/USERS/x\": path is inside a protected tree"},
      {"inside /System", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/System/Library/x"); },
       "appdescriptor: \"zevko\": mac: removal path \"/System/Library/x\": path is inside a protected tree"},
      {"beside a protected tree", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/Users-old"); }, ""},
      {"below a protected root", "zevko",
       [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/usr/local/lib/zevko"); }, ""},
      {"trailing slash", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/usr/local/bin/"); },
       "appdescriptor: \"zevko\": mac: removal path \"/usr/local/bin/\": " + kNotClean},
      {"dot-dot escape", "zevko",
       [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/usr/local/bin/zevko/../../.."); },
       "appdescriptor: \"zevko\": mac: removal path \"/usr/local/bin/zevko/../../..\": " + kNotClean},
      {"relative removal path", "zevko", [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("usr/zevko"); },
       "appdescriptor: \"zevko\": mac: removal path \"usr/zevko\": path must be absolute"},
      {"zevko purge path checked as a removal path", "zevko",
       [](Descriptor& d) { d.Mac.PurgePathsElevated = {"/private/tmp"}; },
       "appdescriptor: \"zevko\": mac: removal path \"/private/tmp\": path is a protected system root"},
      {"mac protected key undeclared", "saxel", [](Descriptor& d) { d.Mac.ProtectedPathsFromStatus = {"cache"}; },
       "appdescriptor: \"saxel\": mac: protected status key \"cache\" is not in the status extras allowlist"},
      {"protected key of type token", "saxel", [](Descriptor& d) { d.StatusExtras[0].Type = "token"; },
       "appdescriptor: \"saxel\": mac: protected status key \"storage_location\" is not an absolute path extra"},

      // Windows.
      {"MSI product name", "zevko", [](Descriptor& d) { d.Windows.MSIProductName = "Zev..ko"; },
       "appdescriptor: \"zevko\": windows: MSI product name: \"Zev..ko\"" + kSafeName},
      {"manufacturer", "zevko", [](Descriptor& d) { d.Windows.MSIManufacturer = "ostrevale"; },
       "appdescriptor: \"zevko\": windows: MSI manufacturer must be \"Ostrevale\""},
      {"publisher", "zevko", [](Descriptor& d) { d.Windows.AuthenticodePublisher = "Ostrevale LLC"; },
       "appdescriptor: \"zevko\": windows: Authenticode publisher must be \"Ostrevale, LLC\""},
      {"upgrade code in lower case", "zevko",
       [](Descriptor& d) { d.Windows.UpgradeCode = "{5e2d7c41-9a3b-4f68-b1c7-2d94e0a6f853}"; },
       "appdescriptor: \"zevko\": windows: upgrade code must be a braced upper-case GUID"},
      {"upgrade code without braces", "zevko",
       [](Descriptor& d) { d.Windows.UpgradeCode = "5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853"; },
       "appdescriptor: \"zevko\": windows: upgrade code must be a braced upper-case GUID"},
      {"forward slashes", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale/Saxel/saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kReserved},
      {"drive letter", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "C:\\Ostrevale\\Saxel\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kReserved},
      {"percent", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\%TEMP%.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kReserved},
      {"tilde", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\SAXEL~1\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kReserved},
      {"NUL", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = std::string("Ostrevale\\Saxel\\sa\0xel.exe", 26); },
       "appdescriptor: \"saxel\": windows: entry point: " + kReserved},
      {"dot-dot segment", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\..\\Saxel\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kWinNotClean},
      {"empty segment", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\\\Saxel\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kWinNotClean},
      {"leading backslash", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "\\Ostrevale\\Saxel\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kWinNotClean},
      {"trailing dot segment", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel.\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point: " + kWinNotClean},
      {"trailing space", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\saxel.exe "; },
       "appdescriptor: \"saxel\": windows: entry point: " + kWinNotClean},
      {"upper-case extension", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\SAXEL.EXE"; },
       ""},
      {"maker folder in other letter case", "saxel",
       [](Descriptor& d) { d.Windows.EntryPoint = "ostrevale\\Saxel\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point must be Ostrevale\\Saxel\\<binary>.exe under Program Files"},
      {"product folder differs", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Zevko\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point must be Ostrevale\\Saxel\\<binary>.exe under Program Files"},
      {"four segments", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\bin\\saxel.exe"; },
       "appdescriptor: \"saxel\": windows: entry point must be Ostrevale\\Saxel\\<binary>.exe under Program Files"},
      {"no extension", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\saxel"; },
       "appdescriptor: \"saxel\": windows: entry point must be Ostrevale\\Saxel\\<binary>.exe under Program Files"},
      {"other extension", "saxel", [](Descriptor& d) { d.Windows.EntryPoint = "Ostrevale\\Saxel\\saxel.exe.bat"; },
       "appdescriptor: \"saxel\": windows: entry point must be Ostrevale\\Saxel\\<binary>.exe under Program Files"},
      {"entry point required", "corvinel", [](Descriptor& d) { d.Windows.EntryPoint = ""; },
       "appdescriptor: \"corvinel\": windows: entry point: path is required"},
      {"zevko without entry point", "zevko", [](Descriptor& d) { d.Windows.EntryPoint = ""; }, ""},
      {"launch argv required", "corvinel", [](Descriptor& d) { d.Windows.LaunchArgv.clear(); },
       "appdescriptor: \"corvinel\": windows: launch argv is required"},
      {"empty argument", "corvinel", [](Descriptor& d) { d.Windows.LaunchArgv.push_back(""); },
       "appdescriptor: \"corvinel\": windows: launch argv entries must be non-empty and free of NUL"},
      {"purge path in other letter case", "saxel",
       [](Descriptor& d) { d.Windows.PurgePathsElevated = {"%ProgramData%\\Ostrevale\\saxel"}; },
       "appdescriptor: \"saxel\": windows: purge path \"%ProgramData%\\\\Ostrevale\\\\saxel\" must be "
       "\"%ProgramData%\\\\Ostrevale\\\\Saxel\""},
      {"two purge paths", "saxel",
       [](Descriptor& d) { d.Windows.PurgePathsElevated.push_back("%ProgramData%\\Ostrevale\\Saxel"); },
       "appdescriptor: \"saxel\": windows: at most one purge path is allowed: \"%ProgramData%\\\\Ostrevale\\\\Saxel\""},
      {"purge path for corvinel", "corvinel",
       [](Descriptor& d) { d.Windows.PurgePathsElevated = {"%ProgramData%\\Ostrevale\\Corvinel"}; }, ""},
      {"windows protected key undeclared", "saxel",
       [](Descriptor& d) { d.Windows.ProtectedPathsFromStatus.push_back("cache"); },
       "appdescriptor: \"saxel\": windows: protected status key \"cache\" is not in the status extras allowlist"},
      {"windows protected key of type token", "saxel",
       [](Descriptor& d) {
         // The same change as in the macOS row "protected key of type token", where the error
         // comes from the macOS list.
         d.StatusExtras[0].Type = "token";
         // macOS is checked before Windows, and both lists name the key. Emptying this one lets
         // Validate get as far as the Windows list, whose message the row expects.
         d.Mac.ProtectedPathsFromStatus.clear();
       },
       "appdescriptor: \"saxel\": windows: protected status key \"storage_location\" is not an absolute path "
       "extra"},
  };
  // The checks in this loop are the non-fatal kind, so one failing row does not hide the results
  // of those after it.
  for (const Case& c : cases) {
    // A fresh copy for each row, so that a change stays within its row and does not carry over
    // into the next.
    Descriptor d = *Lookup(c.app);
    // Some changes assume a certain shape of the compiled data: they index StatusExtras[0] as
    // "storage_location" and swap entries 1 and 2 of the installer chain. Reordering or shortening
    // those lists in a descriptor means revisiting these rows.
    c.change(d);
    // Taken after the change and before Validate, so a difference found below can come from
    // Validate alone.
    const Descriptor before = d;
    auto got = Validate(d);
    // Placed ahead of the branches so that it covers accepted and refused descriptors alike.
    EXPECT_EQ(d, before) << c.name << ": the descriptor was changed";
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.app << ", " << c.name << ": " << got.error().Message();
      continue;
    }
    // Without this branch the comparison at the end of the loop would read the error of a
    // successful result. EXPECT_EQ evaluates its arguments whether or not they match, unlike text
    // streamed into a failure.
    if (got.has_value()) {
      ADD_FAILURE() << c.app << ", " << c.name << ": passed, want " << c.want;
      continue;
    }
    // Compares the full text, so rewording a message in Validate means changing the rows or shared
    // constants here as well.
    EXPECT_EQ(got.error().Message(), c.want) << c.app << ", " << c.name;
  }
}

// The "0.012.0" row proves the wording of a version error. This test proves that the semver error
// itself can still be found beneath the added context, which callers need in order to tell causes
// apart without parsing text.
TEST(ValidateTest, VersionErrorStaysInTheChain) {
  Descriptor d = *Lookup("zevko");
  // 2^64, one more than the largest unsigned 64-bit value 18446744073709551615. The syntax is
  // valid SemVer, so the failure is one of range, not of form.
  d.MinimumVersion = "18446744073709551616.0.0";
  auto got = Validate(d);
  // ASSERT and not EXPECT: it leaves the test on failure, because the next line reads got.error()
  // unconditionally.
  ASSERT_FALSE(got.has_value());
  // errors::Is looks through the wrapping, so the test holds even if the text put around the
  // semver error changes.
  EXPECT_TRUE(errors::Is(got.error(), semver::ErrRange)) << got.error().Message();
}

}  // namespace
}  // namespace appdescriptor
