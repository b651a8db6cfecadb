// The compiled registry: three entries, built once, never changed.
#include "appdescriptor/appdescriptor.h"

namespace appdescriptor {

namespace {

// All three Mac entries share this chain. MacRules in validate.cpp compares the whole array with
// its own copy, so text, numbering and order must agree there, and a change to one needs the same
// change to the other.
const std::array<std::string, 3> kApprovedInstallerChain = {
    "1. Developer ID Installer: Ostrevale, LLC (R8WN3C5HJV)",
    "2. Developer ID Certification Authority",
    "3. Apple Root CA",
};

// The one entry with the daemon lifecycle, which Rules accepts for the id "zevko" alone. Without
// the verbs rules, an empty Mac entry point, empty launch arguments and a list of several removal
// paths are all valid. Each removal path still has to pass RemovalPath, which is why they name
// items inside shared folders such as /usr/local/bin and never the folders themselves.
Descriptor Zevko() {
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field has to be slotted into its place.
  return {
      .AppID = "zevko",
      .DisplayName = "Zevko",
      .Blocked = false,
      .LifecycleKind = std::string(LifecycleZevkoDaemon),
      .TrustKeyIDs = {"zevko-catalog-production-v1", "aneczbw-ojd-b0"},
      .MinimumVersion = "0.12.0",
      .StagingTrustKeyIDs = {},
      .Mac =
          {
              .PkgIdentifier = "com.ostrevale.zevko",
              .InstallerChain = kApprovedInstallerChain,
              .AppPath = "/Applications/Zevko.app",
              .AppBundleID = "com.ostrevale.zevko",
              .TeamID = "R8WN3C5HJV",
              .EntryPoint = "",
              .LaunchArgv = {},
              .RemovePathsElevated =
                  {
                      "/Applications/Zevko.app",
                      "/usr/local/bin/zevko",
                      "/usr/local/share/zevko",
                      "/Library/LaunchDaemons/com.ostrevale.zevko.plist",
                      "/Library/LaunchDaemons/com.ostrevale.zevko.helper.plist",
                      "/private/var/run/zevko",
                      "/Library/Application Support/Zevko/run",
                  },
              .PurgePathsElevated = {},
              .ProtectedPathsFromStatus = {},
          },
      .Windows =
          {
              .MSIProductName = "Zevko",
              .MSIManufacturer = "Ostrevale",
              .UpgradeCode = "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}",
              .AuthenticodePublisher = "Ostrevale, LLC",
              .EntryPoint = "Ostrevale\\Zevko\\Zevko.exe",
              .LaunchArgv = {},
              .PurgePathsElevated = {},
              .ProtectedPathsFromStatus = {},
          },
      .StatusExtras = {},
      // zevko is no verbs app; its limits stay 0.
      .Timeouts = {},
  };
}

// A verbs app, so the stricter rules apply: both entry points and launch arguments must be
// present, the timeouts must be positive, and the Mac app path must be /Applications/ plus the
// display name plus ".app". Renaming the product therefore means changing several fields together.
// With no status extras declared, both protected lists have to stay empty.
Descriptor Corvinel() {
  return {
      .AppID = "corvinel",
      .DisplayName = "Corvinel",
      .Blocked = false,
      .LifecycleKind = std::string(LifecycleVerbsV1),
      .TrustKeyIDs = {"zevko-catalog-production-v1"},
      .MinimumVersion = "",
      .StagingTrustKeyIDs = {"zevko-catalog-staging-v1"},
      .Mac =
          {
              .PkgIdentifier = "com.ostrevale.corvinel",
              .InstallerChain = kApprovedInstallerChain,
              .AppPath = "/Applications/Corvinel.app",
              .AppBundleID = "com.ostrevale.corvinel",
              .TeamID = "R8WN3C5HJV",
              .EntryPoint = "/Applications/Corvinel.app/Contents/MacOS/corvinel",
              .LaunchArgv = {"start"},
              .RemovePathsElevated = {"/Applications/Corvinel.app"},
              .PurgePathsElevated = {},
              .ProtectedPathsFromStatus = {},
          },
      .Windows =
          {
              .MSIProductName = "Corvinel",
              .MSIManufacturer = "Ostrevale",
              .UpgradeCode = "{9F2E64A7-1B3C-4D85-B06E-8A4C7D1E5B92}",
              .AuthenticodePublisher = "Ostrevale, LLC",
              .EntryPoint = "Ostrevale\\Corvinel\\Corvinel.exe",
              .LaunchArgv = {"start"},
              .PurgePathsElevated = {},
              .ProtectedPathsFromStatus = {},
          },
      .StatusExtras = {},
      .Timeouts = VerbTimeouts,
  };
}

// A verbs app that also purges data and reports a status extra. The key "storage_location" appears
// in StatusExtras and in the protected list of each platform; removing the declaration, or giving
// it a type other than abspath, makes Validate refuse the entry. The purge paths are derived as
// well: Mac uses the display name, Windows the manufacturer and MSI product name, and one
// differing character is an error.
Descriptor Saxel() {
  return {
      .AppID = "saxel",
      .DisplayName = "Saxel",
      .Blocked = false,
      .LifecycleKind = std::string(LifecycleVerbsV1),
      .TrustKeyIDs = {"zevko-catalog-production-v1"},
      .MinimumVersion = "",
      .StagingTrustKeyIDs = {"zevko-catalog-staging-v1"},
      .Mac =
          {
              .PkgIdentifier = "com.ostrevale.saxel",
              .InstallerChain = kApprovedInstallerChain,
              .AppPath = "/Applications/Saxel.app",
              .AppBundleID = "com.ostrevale.saxel",
              .TeamID = "R8WN3C5HJV",
              .EntryPoint = "/Applications/Saxel.app/Contents/MacOS/saxel",
              .LaunchArgv = {"start"},
              .RemovePathsElevated = {"/Applications/Saxel.app"},
              .PurgePathsElevated = {"/Library/Application Support/Saxel"},
              .ProtectedPathsFromStatus = {"storage_location"},
          },
      .Windows =
          {
              .MSIProductName = "Saxel",
              .MSIManufacturer = "Ostrevale",
              .UpgradeCode = "{C15B8E3F-7A29-4E61-9D04-5F3B6A8C2E17}",
              .AuthenticodePublisher = "Ostrevale, LLC",
              // The executable's name is lower case, unlike the others.
              .EntryPoint = "Ostrevale\\Saxel\\saxel.exe",
              .LaunchArgv = {"start"},
              .PurgePathsElevated = {"%ProgramData%\\Ostrevale\\Saxel"},
              .ProtectedPathsFromStatus = {"storage_location"},
          },
      .StatusExtras = {{.Key = "storage_location", .Type = std::string(ExtraAbsPath)}},
      .Timeouts = VerbTimeouts,
  };
}

// Built on first use (thread-safe), read-only afterwards.
const std::vector<Descriptor>& Registry() {
  // The order matters to callers of All: the tests expect zevko, corvinel, saxel and address saxel
  // as index 2.
  static const std::vector<Descriptor> registry = {Zevko(), Corvinel(), Saxel()};
  return registry;
}

}  // namespace

// Returns by value, so the caller gets its own vector, strings and lists and may edit them freely.
std::vector<Descriptor> All() { return Registry(); }

// A linear scan with an exact byte comparison: "SAXEL" and "saxel " find nothing and give nullopt.
// The result is a copy, so it stays valid and changing it leaves the registry as it was.
std::optional<Descriptor> Lookup(std::string_view app_id) {
  for (const Descriptor& d : Registry()) {
    if (d.AppID == app_id) return d;
  }
  return std::nullopt;
}

}  // namespace appdescriptor
