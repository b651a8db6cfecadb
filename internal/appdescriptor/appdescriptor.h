// The compiled descriptors of the products the program manages.
//
// The registry holds exactly zevko, corvinel and saxel, is built once on
// first use and never changes; All and Lookup hand out copies that share
// nothing with it (every list is a value), so a reader may change its copy
// freely. A descriptor received from elsewhere is trusted only after it
// compares equal (operator==, every field and list) to its compiled entry.
// Validate checks a descriptor against the rules every compiled entry
// satisfies and reports only the first rule it breaks. Nothing here touches
// a file; ResolveEntryPoint only asks the known-folder table.
//
//   auto saxel = appdescriptor::Lookup("saxel");
//   if (!saxel || !saxel->Admitted(false)) return;
//   auto exe = saxel->Windows.ResolveEntryPoint();  // <Program Files>/Ostrevale/Saxel/saxel.exe
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"

namespace appdescriptor {

// "verbs-v1" (a desktop app driven by verbs) or "zevko-daemon" (zevko only).
using LifecycleKind = std::string;
inline constexpr std::string_view LifecycleVerbsV1 = "verbs-v1";
inline constexpr std::string_view LifecycleZevkoDaemon = "zevko-daemon";

// The value type of a status extra: "token", "rfc3339" or "abspath".
using ExtraType = std::string;
inline constexpr std::string_view ExtraToken = "token";
inline constexpr std::string_view ExtraRFC3339 = "rfc3339";
inline constexpr std::string_view ExtraAbsPath = "abspath";

inline const errors::Error ErrNoEntryPoint = errors::New("appdescriptor: no Windows entry point");
inline const errors::Error ErrProgramFilesUnavailable =
    errors::New("appdescriptor: Program Files location is unavailable");

// One extra field of an app's status record that the program keeps.
struct StatusExtra {
  std::string Key;
  ExtraType Type;

  // Whether a reported value fits the type: a token of 1 to 40 lower-case
  // letters, digits and underscores; an RFC 3339 date and time with a zone
  // of at most 64 bytes; or an absolute path of 1 to 1024 bytes of UTF-8
  // without control characters, in the Windows form (drive, colon and
  // separator, or two leading separators) or the host's own absolute form.
  // Any other type accepts nothing.
  bool Accepts(std::string_view value) const;

  bool operator==(const StatusExtra&) const = default;
};

// Per-verb time limits; 0 or less means the default of VerbTimeouts.
struct Timeouts {
  std::chrono::nanoseconds Version{0};
  std::chrono::nanoseconds Status{0};
  std::chrono::nanoseconds UpdatePreflight{0};
  std::chrono::nanoseconds Uninstall{0};
  std::chrono::nanoseconds Start{0};

  bool operator==(const Timeouts&) const = default;
};

// The defaults of the verb runner.
inline constexpr Timeouts VerbTimeouts{
    .Version = std::chrono::seconds(10),
    .Status = std::chrono::seconds(15),
    .UpdatePreflight = std::chrono::seconds(30),
    .Uninstall = std::chrono::seconds(120),
    .Start = std::chrono::seconds(10),
};

struct Windows {
  // ProductName of the package; also the folder under the maker's folder.
  std::string MSIProductName;
  std::string MSIManufacturer;
  // A braced upper-case GUID.
  std::string UpgradeCode;
  std::string AuthenticodePublisher;
  // Relative to the 64-bit Program Files folder, backslash-separated.
  std::string EntryPoint;
  std::vector<std::string> LaunchArgv;
  // Written with "%ProgramData%", which the removal code expands.
  std::vector<std::string> PurgePathsElevated;
  // Keys of "abspath" status extras whose locations a purge leaves alone.
  std::vector<std::string> ProtectedPathsFromStatus;

  // EntryPoint's segments joined under root with the host's path join,
  // which cleans the result (a trailing separator on root makes no
  // difference).
  std::filesystem::path EntryPointUnder(const std::filesystem::path& root) const;
  // EntryPointUnder the Program Files known folder. ErrNoEntryPoint for an
  // empty EntryPoint; ErrProgramFilesUnavailable when the folder query
  // fails or gives an empty path (its cause is not kept).
  errors::Result<std::filesystem::path> ResolveEntryPoint() const;

  bool operator==(const Windows&) const = default;
};

// The macOS facts; this build only validates them.
struct Mac {
  std::string PkgIdentifier;
  // The approved signing chain of the installer package, leaf first.
  std::array<std::string, 3> InstallerChain;
  std::string AppPath;
  std::string AppBundleID;
  std::string TeamID;
  std::string EntryPoint;
  std::vector<std::string> LaunchArgv;
  std::vector<std::string> RemovePathsElevated;
  std::vector<std::string> PurgePathsElevated;
  std::vector<std::string> ProtectedPathsFromStatus;

  bool operator==(const Mac&) const = default;
};

struct Descriptor {
  std::string AppID;
  std::string DisplayName;
  bool Blocked = false;
  appdescriptor::LifecycleKind LifecycleKind;
  // Release-channel key ids accepted on every channel except "staging".
  std::vector<std::string> TrustKeyIDs;
  // Lowest acceptable release version; empty for none.
  std::string MinimumVersion;
  // Key ids accepted on the channel "staging".
  std::vector<std::string> StagingTrustKeyIDs;
  appdescriptor::Mac Mac;
  appdescriptor::Windows Windows;
  std::vector<StatusExtra> StatusExtras;
  appdescriptor::Timeouts Timeouts;

  // True when not blocked, otherwise allow_blocked.
  bool Admitted(bool allow_blocked) const;
  // The channel pointer's path relative to the release server:
  // "channels/<channel>.json" for zevko, "channels/<app>/<channel>.json"
  // for the others.
  std::string PointerPath(std::string_view channel) const;
  // The channel name a signed pointer of this app carries: the channel for
  // zevko, "<app>/<channel>" for the others.
  std::string SignedChannel(std::string_view channel) const;
  // A copy of StagingTrustKeyIDs for exactly "staging", else of TrustKeyIDs.
  std::vector<std::string> TrustKeyIDsFor(std::string_view channel) const;
  // The declared extras whose reported value Accepts takes; undeclared keys
  // and refused values are dropped. Always a new map; raw is not changed.
  std::map<std::string, std::string> FilterStatusExtras(const std::map<std::string, std::string>& raw) const;
  // The declared extra keys in declaration order.
  std::vector<std::string> StatusExtraKeys() const;

  bool operator==(const Descriptor&) const = default;
};

// Copies of every entry in registry order: zevko, corvinel, saxel.
std::vector<Descriptor> All();

// A copy of the entry with exactly this app id (case-sensitive), or
// nullopt. Blocked entries are returned like any other.
std::optional<Descriptor> Lookup(std::string_view app_id);

// Nothing when every rule holds; otherwise the first broken rule's message
// as "appdescriptor: <quoted app id>: <rule>". The descriptor is not changed.
errors::Result<void> Validate(const Descriptor& descriptor);

}  // namespace appdescriptor
