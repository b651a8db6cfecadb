// Manifest checks and the choice of the release to offer.
#include <algorithm>

#include "appupdate/release.h"
#include "appupdate/transaction.h"
#include "seam/productcatalog/url.h"
#include "seam/timefmt/timefmt.h"
#include "semver/semver.h"

namespace appupdate {
namespace {

// The installer kind of the platform's packages.
std::string_view packageKind(std::string_view os) { return os == "windows" ? "msi" : ""; }

// ParseURL may fail, so the result is tested before its fields are read. A relative reference
// fails on the scheme, and a URL with an empty host fails on the last test.
bool httpsURLWithHost(std::string_view text) {
  auto url = seam::productcatalog::ParseURL(text);
  return url && url->Scheme == "https" && url->HasAuthority && !url->Hostname.empty();
}

}  // namespace

// Rules are alternatives: the first one that fits admits the platform, and later rules are then
// not looked at, so an invalid version in them goes unreported. Both bounds are inclusive. An
// empty Variant or MaxVersion sets no limit, but an empty rule list is an error, not a match.
errors::Result<bool> matchesCompatibility(const Platform& platform, const std::vector<CompatibilityRule>& rules) {
  if (rules.empty()) return errors::New("appupdate: release has no compatibility rules");
  for (const CompatibilityRule& rule : rules) {
    // The variant is tested before the versions, so a rule for another variant is skipped even
    // when its versions are malformed.
    if (!rule.Variant.empty() && rule.Variant != platform.Variant) continue;
    auto below = semver::Compare(platform.Version, rule.MinVersion);
    // Comparing a version with itself fails just when it is invalid. An empty minimum ends here as
    // an error, unlike an empty maximum.
    if (!semver::Compare(rule.MinVersion, rule.MinVersion) || !below) {
      return errors::New("appupdate: invalid minimum operating-system version");
    }
    if (*below < 0) continue;
    if (!rule.MaxVersion.empty()) {
      auto above = semver::Compare(platform.Version, rule.MaxVersion);
      if (!semver::Compare(rule.MaxVersion, rule.MaxVersion) || !above) {
        return errors::New("appupdate: invalid maximum operating-system version");
      }
      if (*above > 0) continue;
    }
    return true;
  }
  return false;
}

// There are three outcomes: an error for a record that breaks a check, an empty release with false
// for another platform, and a filled release whose flag tells whether the compatibility rules
// admit the platform.
errors::Result<std::pair<ResolvedRelease, bool>> validateCandidate(const Platform& platform,
                                                                   const Candidate& candidate) {
  const catalog::Release& release = candidate.Release;
  const ReleaseManifest& manifest = candidate.Manifest;
  // This must come first, so that a faulty manifest for another platform is no error here.
  if (release.OS != platform.OS || release.Arch != platform.Arch) return std::pair{ResolvedRelease{}, false};
  if (manifest.SchemaVersion != 1 || manifest.App != "quorvantide" || manifest.Version != release.Version ||
      manifest.OS != release.OS || manifest.Arch != release.Arch) {
    return errors::New("appupdate: release manifest disagrees with feed");
  }
  if (!httpsURLWithHost(manifest.ReleaseNotesURL)) return errors::New("appupdate: invalid release-notes URL");
  if (!isLowerHex(manifest.SourceCommit, 20)) return errors::New("appupdate: invalid source release identity");
  if (!timefmt::Parse(manifest.PublishedAt) || manifest.Size <= 0) {
    return errors::New("appupdate: invalid release publication data");
  }
  const Artifact* bundle = nullptr;
  int bundles = 0;
  for (const Artifact& artifact : manifest.Artifacts) {
    if (artifact.Role != "bundle") continue;
    ++bundles;
    bundle = &artifact;
  }
  // The count is tested first because bundle is null when there is none. The added slash makes the
  // key start at a path segment: a URL ending in "xobjects/a" does not match the key "objects/a".
  if (bundles != 1 || bundle->Kind != packageKind(platform.OS) || bundle->SHA256 != release.SHA256 ||
      !release.URL.ends_with("/" + bundle->Key)) {
    return errors::New("appupdate: release artifact disagrees with feed");
  }
  constexpr std::string_view kDigestPrefix = "sha256:";
  std::string_view digest = bundle->SHA256;
  // The bundle digest already equals the feed's, so this one check of its form covers both. The
  // lengths passed to isLowerHex count bytes: 32 means 64 digits.
  if (!digest.starts_with(kDigestPrefix) || !isLowerHex(digest.substr(kDigestPrefix.size()), 32) ||
      !isLowerHex(release.Signature, 64)) {
    return errors::New("appupdate: malformed release authentication data");
  }
  bool compatible = TRY(matchesCompatibility(platform, manifest.Compatibility));
  ResolvedRelease resolved;
  resolved.Version = release.Version;
  resolved.URL = release.URL;
  resolved.Digest = release.SHA256;
  resolved.Signature = release.Signature;
  resolved.Kind = bundle->Kind;
  resolved.Size = manifest.Size;
  resolved.ReleaseNotesURL = manifest.ReleaseNotesURL;
  return std::pair{std::move(resolved), compatible};
}

// Arguments are checked before the walk, so bad ones are reported even for an empty candidate
// list. The flag is false, with an empty release, when nothing newer fits.
errors::Result<std::pair<ResolvedRelease, bool>> SelectLatestCompatible(std::string_view installed_version,
                                                                        const std::vector<Candidate>& candidates,
                                                                        const Platform& platform) {
  if (auto valid = semver::Compare(installed_version, installed_version); !valid) {
    return errors::Errorf("appupdate: invalid installed version: %w", valid.error());
  }
  if (platform.OS.empty() || platform.Arch.empty() || platform.Version.empty()) {
    return errors::New("appupdate: incomplete platform identity");
  }
  if (auto valid = semver::Compare(platform.Version, platform.Version); !valid) {
    return errors::Errorf("appupdate: invalid operating-system version: %w", valid.error());
  }
  bool platform_match = false;
  bool sound_match = false;
  std::optional<errors::Error> last_invalid;
  std::optional<ResolvedRelease> chosen;
  for (const Candidate& candidate : candidates) {
    if (candidate.Release.OS != platform.OS || candidate.Release.Arch != platform.Arch) continue;
    platform_match = true;
    auto checked = validateCandidate(platform, candidate);
    if (!checked) {
      last_invalid = checked.error();
      continue;
    }
    const std::string& version = candidate.Release.Version;
    if (auto valid = semver::Compare(version, version); !valid) {
      last_invalid = errors::Errorf("appupdate: invalid release version: %w", valid.error());
      continue;
    }
    // Set before the compatibility and hyphen tests: a well-formed release that is not offered
    // still keeps errors of other candidates from being returned.
    sound_match = true;
    // Bound by reference, so the release can be moved out of checked below.
    auto& [release, compatible] = *checked;
    // Only stable releases: a hyphen anywhere (build metadata included).
    if (!compatible || version.find('-') != std::string::npos) continue;
    if (TRY(semver::Compare(version, installed_version)) <= 0) continue;
    // Equal precedence does not replace the choice, so of 1.5.0+a and 1.5.0+b the earlier in the
    // list stays.
    if (chosen && TRY(semver::Compare(version, chosen->Version)) <= 0) continue;
    chosen = std::move(release);
  }
  // An error surfaces only if each candidate for this platform was invalid, and then it is the
  // last one met.
  if (platform_match && !sound_match && last_invalid) return *last_invalid;
  if (!chosen) return std::pair{ResolvedRelease{}, false};
  return std::pair{std::move(*chosen), true};
}

}  // namespace appupdate
