// What the self-update may offer: the running system, the signed manifest
// of one release of the program, and the choice among the feed's releases.
//
// SelectLatestCompatible checks each feed release of the platform against
// its manifest and the running system and picks the greatest stable
// version above the installed one. One malformed release does not hide a
// sound one: its error is returned only when no release of the platform
// was sound. Pure logic, no files or network.
//
//   auto [release, offered] = TRY(appupdate::SelectLatestCompatible("1.4.0", candidates, platform));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "seam/catalog/catalog.h"
#include "seam/errors/errors.h"

namespace appupdate {

struct Platform {
  std::string OS;
  std::string Arch;
  std::string Variant;  // "workstation" or "server"; may be empty
  std::string Version;  // major.minor.build of the running system

  friend bool operator==(const Platform&, const Platform&) = default;
};

// The system the program runs on as its own releases name it. The Linux
// build speaks as a Windows workstation; the version is a build setting.
Platform CurrentPlatform();

struct CompatibilityRule {
  std::string Variant;     // "variant"; empty applies to every variant
  std::string MinVersion;  // "minVersion"
  std::string MaxVersion;  // "maxVersion"; empty: no upper bound
};

struct Artifact {
  std::string Role;    // "role"
  std::string Kind;    // "kind"
  std::string Key;     // "key"
  std::string SHA256;  // "sha256"
};

// The signed manifest of one release.
struct ReleaseManifest {
  std::int64_t SchemaVersion = 0;  // "schemaVersion"
  std::string App;                 // "app"
  std::string Version;             // "version"
  std::string OS;                  // "os"
  std::string Arch;                // "arch"
  std::vector<CompatibilityRule> Compatibility;  // "compatibility"
  std::string ReleaseNotesURL;     // "releaseNotesURL"
  std::string SourceCommit;        // "sourceCommit"
  std::int64_t Size = 0;           // "size"
  std::string PublishedAt;         // "publishedAt"
  std::vector<Artifact> Artifacts;  // "artifacts"
};

// Reads manifest bytes strictly (duplicate keys refused, unknown keys
// ignored, nothing after the value).
errors::Result<ReleaseManifest> ParseReleaseManifest(std::string_view bytes);

struct Candidate {
  catalog::Release Release;
  ReleaseManifest Manifest;
};

// The release offered to the update service and the download.
struct ResolvedRelease {
  std::int64_t Generation = 0;  // of the signed channel pointer
  std::string Version;
  std::string URL;
  std::string Digest;     // "sha256:" and 64 lower-case hexadecimal digits
  std::string Signature;  // 128 lower-case hexadecimal digits
  std::string Kind;
  std::int64_t Size = 0;
  std::string ReleaseNotesURL;
  std::string Signer;  // the 32-byte key that verified the pointer

  friend bool operator==(const ResolvedRelease&, const ResolvedRelease&) = default;
};

// The chosen release and true, or an empty record and false when none
// qualifies. Generation and Signer are left for the caller.
errors::Result<std::pair<ResolvedRelease, bool>> SelectLatestCompatible(std::string_view installed_version,
                                                                        const std::vector<Candidate>& candidates,
                                                                        const Platform& platform);

// Whether the candidate suits the platform, with the record built from it.
// A candidate of another os or arch is not compatible and no error.
errors::Result<std::pair<ResolvedRelease, bool>> validateCandidate(const Platform& platform,
                                                                   const Candidate& candidate);

// Whether one of the rules admits the platform; both bounds are inclusive.
errors::Result<bool> matchesCompatibility(const Platform& platform, const std::vector<CompatibilityRule>& rules);

}  // namespace appupdate
