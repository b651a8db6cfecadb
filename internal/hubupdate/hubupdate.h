// The release catalog checker: the latest release of one app on one
// release channel, and the authentication of its downloaded package.
//
// A resolution reads the channel's signed pointer, the feed and the one
// release manifest of the feed's latest release over HTTPS, and answers only
// when every signature, digest, floor, cross-check and the channel
// high-water mark hold; the mark ("catalog-check.json", trusted only while
// it is a private regular file of the user) refuses a lower generation, a
// lower version and another release under a generation already seen. Every
// failure carries ErrCatalogUnreachable or ErrCatalogTampered (and
// ResolveLatestPackage also ErrHubTooOld); nothing is retried or cached
// between calls, and a failed call never changes the mark. The checker does
// not install anything and does not coordinate two processes that share a
// cache file: the last rename wins.
//
//   auto checker = hubupdate::NewCatalogChecker(base, "production", anchors, version, path);
//   auto latest = checker.Check(ctx);  // commits the channel high-water mark
//   if (!latest && errors::Is(latest.error(), hubupdate::ErrCatalogTampered)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "seam/errors/errors.h"

namespace hubupdate {

// Failure classes of a resolution or a commit.
inline const errors::Error ErrCatalogUnreachable = errors::New("hubupdate: could not reach the release catalog");
inline const errors::Error ErrCatalogTampered = errors::New("hubupdate: the release catalog failed verification");
inline const errors::Error ErrHubTooOld = errors::New("hubupdate: Quorvantide is too old for this Zevko release");
// High-water rules; in a resolution only their text reaches the message,
// the chain holds ErrCatalogTampered.
inline const errors::Error ErrGenerationRegression =
    errors::New("hubupdate: pointer generation is behind the channel high-water mark");
inline const errors::Error ErrVersionRegression =
    errors::New("hubupdate: release version is behind the channel high-water mark");
inline const errors::Error ErrValidatorConflict =
    errors::New("hubupdate: release changed without advancing the channel generation");

// Failures of the signed pointer and of content-addressed objects.
inline const errors::Error ErrEnvelopeUnsupported = errors::New("hubupdate: pointer envelope protocol is unsupported");
inline const errors::Error ErrEnvelopeKeyIDUnknown =
    errors::New("hubupdate: pointer envelope keyId does not match the embedded trust anchor");
inline const errors::Error ErrEnvelopeSignatureInvalid =
    errors::New("hubupdate: pointer envelope signature failed verification");
inline const errors::Error ErrEnvelopePayloadMismatch =
    errors::New("hubupdate: pointer envelope and signed payload disagree");
inline const errors::Error ErrObjectDigestMismatch =
    errors::New("hubupdate: fetched object does not match its pinned sha256 digest");

// Key id to raw Ed25519 public key; only a key of exactly 32 bytes counts.
using TrustAnchors = std::map<std::string, std::string>;

// The short answer of a check.
struct LatestRelease {
  std::int64_t Generation = 0;
  std::string Version;
  std::string Digest;
  std::string MinHubVersion;
  bool RequiresNewerHub = false;
  friend bool operator==(const LatestRelease&, const LatestRelease&) = default;
};

// The full answer: enough to download, authenticate and commit a release.
struct ResolvedRelease {
  std::int64_t Generation = 0;  // the pointer's generation
  std::string Version;          // the feed's "latest"
  std::string URL;              // the package's absolute address
  std::string Digest;           // "sha256:..." of the package
  std::string Signature;        // hexadecimal Ed25519 signature of the package
  std::string Kind;             // installer kind of the "bundle" artifact
  std::string MinHubVersion;
  bool RequiresNewerHub = false;
  std::string Signer;  // the 32-byte trust anchor that verified the pointer

  // Authenticates package bytes: digest text equal to Digest, then the
  // Ed25519 signature by Signer. Failures carry no sentinel.
  errors::Result<void> VerifyArtifactBytes(std::string_view bytes) const;
  // The same for a file, which must be a regular file owned by the user
  // with one link, not a symbolic link, and unchanged in size while read.
  // The file is mapped, never copied whole into memory. A file truncated by
  // another process while it is mapped ends this process (SIGBUS); packages
  // lie in the user's private transaction folder.
  errors::Result<void> VerifyArtifact(const std::filesystem::path& path) const;

  LatestRelease Latest() const;
  friend bool operator==(const ResolvedRelease&, const ResolvedRelease&) = default;
};

class CatalogChecker {
 public:
  // The compiled-in floor: pointer generations below generation (when it
  // is above 0) and release versions below version (when not empty) are
  // refused as tampered.
  void SetMinimumRelease(std::int64_t generation, std::string version);
  // The app id resolved from the feed; empty means "zevko".
  void SetApp(std::string app_id);
  // The platform as the feed spells it (default "windows", "amd64").
  void SetPlatform(std::string os, std::string arch);
  // Replaces the HTTP client (tests and loopback builds trust their own CA
  // this way). The client must not follow redirects.
  void SetHTTPClient(httpsclient::Client client);
  // Replaces the clock that stamps "checkedAt".
  void SetClock(std::shared_ptr<const context::Clock> clock);

  // Resolves and commits the channel high-water mark. A release that
  // needs a newer hub is answered (flagged) and committed all the same.
  errors::Result<LatestRelease> Check(const context::Context& ctx) const;
  // Resolves and requires a native package; commits nothing.
  errors::Result<LatestRelease> PreviewLatestPackage(const context::Context& ctx) const;
  // Resolves, refuses a release that needs a newer hub (ErrHubTooOld) and
  // requires a native package; commits nothing.
  errors::Result<ResolvedRelease> ResolveLatestPackage(const context::Context& ctx) const;
  // Saves the release's mark under the high-water rules.
  errors::Result<void> CommitResolvedRelease(const ResolvedRelease& release) const;

  const std::string& channel() const { return channel_; }
  const std::string& cachePath() const { return cachePath_; }

 private:
  friend CatalogChecker NewCatalogChecker(std::string catalogBase, std::string channel, TrustAnchors trustAnchors,
                                          std::string hubVersion, std::string cachePath);
  friend errors::Result<CatalogChecker> NewCatalogCheckerForApp(std::string catalogBase,
                                                                const appdescriptor::Descriptor& app,
                                                                std::string_view channel,
                                                                const TrustAnchors& trustAnchors,
                                                                std::string hubVersion, std::string cachePath);
  explicit CatalogChecker(errors::Result<httpsclient::Client> client) : httpClient_(std::move(client)) {}

  errors::Result<ResolvedRelease> resolve(const context::Context& ctx) const;

  // A client that could not be built fails every request with its error.
  errors::Result<httpsclient::Client> httpClient_;
  std::string catalogBase_;
  std::string channel_;      // the signed channel name and the mark's key
  std::string pointerPath_;  // empty: "channels/<channel>.json"
  std::string app_;          // empty: "zevko"
  TrustAnchors trustAnchors_;
  std::string cachePath_;
  std::string os_ = "windows";
  std::string arch_ = "amd64";
  std::string hubVersion_;
  std::int64_t minimumGeneration_ = 0;
  std::string minimumVersion_;
  std::shared_ptr<const context::Clock> now_;
};

// A checker of Zevko (or of whatever SetApp names) on the channel, whose
// text is taken unchanged as the signed channel name. It checks nothing.
CatalogChecker NewCatalogChecker(std::string catalogBase, std::string channel, TrustAnchors trustAnchors,
                                 std::string hubVersion, std::string cachePath);

// A checker of a compiled app on a bare channel name (2 to 32 of a-z, 0-9
// and "-", beginning with a letter, not ending in "-"), trusting only the
// anchors among the app's key ids for that channel.
errors::Result<CatalogChecker> NewCatalogCheckerForApp(std::string catalogBase, const appdescriptor::Descriptor& app,
                                                       std::string_view channel, const TrustAnchors& trustAnchors,
                                                       std::string hubVersion, std::string cachePath);

// QUORVANTIDE_CATALOG_CHECK_PATH when set and not empty, else
// "Quorvantide/catalog-check.json" in the roaming configuration folder.
errors::Result<std::string> DefaultCatalogCheckPath();

}  // namespace hubupdate
