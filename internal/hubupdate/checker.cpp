// The catalog checker: construction, the resolution and its three uses,
// and the commit of the channel high-water mark.
#include <re2/re2.h>

#include "hubupdate/cache.h"
#include "hubupdate/formats.h"
#include "seam/catalog/catalog.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/timefmt/timefmt.h"
#include "semver/semver.h"

namespace hubupdate {

namespace {

// Answers which release of an app is the latest for a platform, and refuses an answer older than,
// or in conflict with, one already accepted. A private resolution verifies the signed channel
// pointer, then follows its references to the feed and the release manifest and cross-checks the
// three. Check, PreviewLatestPackage and ResolveLatestPackage run that resolution and differ in
// what they add: a commit, a package check, or a package check plus a hub-version refusal. The
// high-water mark in the cache file is the state shared between calls. Failures are sorted into
// tampered, unreachable or hub too old.
errors::Result<httpsclient::Client> defaultClient() {
  httpsclient::Options options;
  options.request_timeout = std::chrono::seconds(10);
  return httpsclient::Client::New(options);
}

// One first character, up to 30 middle ones and one last give names of 2 to 32 characters. The
// function-local static compiles the pattern once.
const RE2& channelNamePattern() {
  static const RE2 pattern("^[a-z][a-z0-9-]{0,30}[a-z0-9]$");
  return pattern;
}

// Keeps a digest mismatch apart from the other fetch failures, which count as unreachable. The
// cause's own text is dropped.
errors::Error classifyObjectFetch(const errors::Error& err) {
  if (errors::Is(err, ErrObjectDigestMismatch)) return errors::Errorf("%w: object digest mismatch", ErrCatalogTampered);
  return errors::Errorf("%w: object fetch failed", ErrCatalogUnreachable);
}

errors::Result<std::string> nativeInstallerKind(std::string_view os) {
  if (os == "windows") return std::string("msi");
  if (os == "darwin") return std::string("pkg");
  return errors::Errorf("%w: unsupported Zevko installer platform %q", ErrCatalogTampered, os);
}

// PreviewLatestPackage and ResolveLatestPackage call this, Check does not. It judges the form of
// the signature; comparing it with package bytes is left to the artifact verification.
errors::Result<void> validateNativePackage(std::string_view os, const ResolvedRelease& release) {
  auto kind = TRY(nativeInstallerKind(os));
  if (release.Kind != kind) {
    return errors::Errorf("%w: latest Zevko artifact kind %q is not %s", ErrCatalogTampered, release.Kind, kind);
  }
  // An Ed25519 signature is 64 bytes, so 128 hexadecimal digits. The length test is needed because
  // 126 valid digits would decode without error.
  if (release.Signature.size() != 128 || !crypto::DecodeHex(release.Signature)) {
    return errors::Errorf("%w: malformed artifact signature", ErrCatalogTampered);
  }
  return errors::Ok();
}

std::string trimmedBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

CatalogChecker NewCatalogChecker(std::string catalogBase, std::string channel, TrustAnchors trustAnchors,
                                 std::string hubVersion, std::string cachePath) {
  // This function has no error return, so the client's Result is handed to the constructor
  // unexamined.
  CatalogChecker c(defaultClient());
  c.catalogBase_ = std::move(catalogBase);
  c.channel_ = std::move(channel);
  c.trustAnchors_ = std::move(trustAnchors);
  c.hubVersion_ = std::move(hubVersion);
  c.cachePath_ = std::move(cachePath);
  c.now_ = context::SystemClock();
  return c;
}

errors::Result<CatalogChecker> NewCatalogCheckerForApp(std::string catalogBase, const appdescriptor::Descriptor& app,
                                                       std::string_view channel, const TrustAnchors& trustAnchors,
                                                       std::string hubVersion, std::string cachePath) {
  // Checked first because the name goes on to form the signed channel and the pointer path.
  if (!RE2::FullMatch(channel, channelNamePattern())) {
    return errors::Errorf("hubupdate: channel %q is not a bare channel name", channel);
  }
  auto compiled = appdescriptor::Lookup(app.AppID);
  // The caller's descriptor must equal the compiled one, not just share its ID; a changed display
  // name is enough for refusal.
  if (!compiled || !(*compiled == app)) {
    return errors::Errorf("hubupdate: app %q is not a compiled app descriptor", app.AppID);
  }
  TrustAnchors anchors;
  // Keeps the overlap of the offered anchors and the keys the app lists for this channel. A key of
  // the wrong length is dropped like an absent one.
  for (const std::string& id : app.TrustKeyIDsFor(channel)) {
    auto key = trustAnchors.find(id);
    if (key != trustAnchors.end() && key->second.size() == crypto::kEd25519PublicKeySize) anchors[id] = key->second;
  }
  if (anchors.empty()) return errors::New("hubupdate: no trust anchor matches the app's release-channel keys");
  // The signed channel carries the app too, as in "saxel/production", and later keys the app's
  // mark in the cache.
  CatalogChecker c = NewCatalogChecker(std::move(catalogBase), app.SignedChannel(channel), std::move(anchors),
                                       std::move(hubVersion), std::move(cachePath));
  c.pointerPath_ = app.PointerPath(channel);
  c.app_ = app.AppID;
  c.minimumVersion_ = app.MinimumVersion;
  return c;
}

// Both floors are inclusive. A generation of zero or less, or an empty version, turns that floor
// off. The version replaces a minimum taken from an app descriptor.
void CatalogChecker::SetMinimumRelease(std::int64_t generation, std::string version) {
  minimumGeneration_ = generation;
  minimumVersion_ = std::move(version);
}

void CatalogChecker::SetApp(std::string app_id) { app_ = std::move(app_id); }

void CatalogChecker::SetPlatform(std::string os, std::string arch) {
  os_ = std::move(os);
  arch_ = std::move(arch);
}

void CatalogChecker::SetHTTPClient(httpsclient::Client client) { httpClient_ = std::move(client); }

void CatalogChecker::SetClock(std::shared_ptr<const context::Clock> clock) {
  // A null clock falls back to the system clock, because CommitResolvedRelease dereferences now_
  // without a check.
  now_ = clock ? std::move(clock) : context::SystemClock();
}

// Writes nothing. Inner errors are formatted with %v, so callers can match the outer class while
// the cause survives as text.
errors::Result<ResolvedRelease> CatalogChecker::resolve(const context::Context& ctx) const {
  // 1-2: the signed pointer.
  auto envelope = fetchPointer(httpClient_, ctx, catalogBase_, pointerPath_, channel_);
  if (!envelope) return errors::Errorf("%w: %v", ErrCatalogUnreachable, envelope.error());
  // No envelope field is used for a decision before this succeeds. The key it returns becomes the
  // release's Signer.
  auto signer = verifyEnvelope(*envelope, trustAnchors_, channel_);
  if (!signer) return errors::Errorf("%w: %v", ErrCatalogTampered, signer.error());

  // 3-5: floor and high-water mark, before any object is fetched.
  if (minimumGeneration_ > 0 && envelope->generation < minimumGeneration_) {
    return errors::Errorf("%w: channel generation is below the compiled installer floor", ErrCatalogTampered);
  }
  // A channel without a mark gives an empty optional and passes; state that cannot be read is an
  // error, so damage to the file does not count as a first run.
  auto mark = loadCachedValidatorStrict(cachePath_, channel_);
  if (!mark) {
    return errors::Errorf("%w: invalid channel high-water state at %q: %v", ErrCatalogTampered, cachePath_,
                          mark.error());
  }
  // Equal generations go on to the full rules in step 14: a mark at 7 stops 6 here but lets 7
  // through.
  if (*mark && (*mark)->generation > envelope->generation) {
    return errors::Errorf("%w: %v", ErrCatalogTampered, ErrGenerationRegression);
  }

  // 6-9: the feed named by the signed payload, and the app's latest release.
  pointerPayload payload;
  auto payload_bytes = crypto::DecodeBase64(envelope->payload);
  if (!payload_bytes || !unmarshalNoDuplicateKeys(*payload_bytes, payload)) {
    return errors::Errorf("%w: malformed signed payload", ErrCatalogTampered);
  }
  // The reference comes from the signed payload and the bytes are checked against its digest,
  // which extends the pointer's signature to the feed.
  auto feed_bytes = fetchObject(httpClient_, ctx, catalogBase_, payload.feed);
  if (!feed_bytes) return classifyObjectFetch(feed_bytes.error());
  auto feed = catalog::Load(*feed_bytes);
  if (!feed) return errors::Errorf("%w: invalid feed", ErrCatalogTampered);
  const std::string app_id = app_.empty() ? "zevko" : app_;
  auto release = feed->Resolve(app_id, os_, arch_, "");
  if (!release) return errors::Errorf("%w: no %s release for platform", ErrCatalogUnreachable, app_id);

  // 10: the compiled minimum version.
  if (!minimumVersion_.empty()) {
    auto order = semver::Compare(release->Version, minimumVersion_);
    // A version that cannot be compared fails too. With a floor of 0.12.0, 0.11.9 is refused and
    // 0.12.0 passes.
    if (!order || *order < 0) {
      return errors::Errorf("%w: Zevko version is below the compiled installer floor", ErrCatalogTampered);
    }
  }

  // 11-12: exactly one manifest reference for the release, and its manifest.
  const manifestRef* chosen = nullptr;
  int matches = 0;
  // Runs to the end instead of stopping at the first hit, so that a second match is counted and
  // refused.
  for (const manifestRef& ref : payload.manifests) {
    if ((ref.app.empty() || ref.app == app_id) && ref.version == release->Version && ref.os == release->OS &&
        ref.arch == release->Arch) {
      chosen = &ref;
      ++matches;
    }
  }
  if (matches != 1) return errors::Errorf("%w: no matching release manifest", ErrCatalogTampered);
  auto manifest_bytes = fetchObject(httpClient_, ctx, catalogBase_, chosen->ref);
  if (!manifest_bytes) return classifyObjectFetch(manifest_bytes.error());
  auto manifest = parseReleaseManifest(*manifest_bytes);
  if (!manifest) return errors::Errorf("%w: invalid release manifest", ErrCatalogTampered);

  // 13: manifest and feed name the same bytes on this server.
  const ArtifactRef* bundle = nullptr;
  int bundles = 0;
  for (const ArtifactRef& artifact : manifest->artifacts) {
    if (artifact.role == "bundle") {
      bundle = &artifact;
      ++bundles;
    }
  }
  // The bundle count must be tested before bundle is dereferenced; with no bundle the pointer is
  // null.
  if (manifest->app != app_id || manifest->version != release->Version || manifest->os != release->OS ||
      manifest->arch != release->Arch || bundles != 1 || bundle->ref.sha256 != release->SHA256 ||
      release->URL != trimmedBase(catalogBase_) + "/" + bundle->ref.key) {
    return errors::Errorf("%w: release manifest disagrees with feed", ErrCatalogTampered);
  }

  // 14: the high-water rules against the mark, the same that the commit
  // applies; a version that cannot be compared counts as a regression here.
  if (*mark) {
    CachedValidator next;
    next.generation = envelope->generation;
    next.latestVersion = release->Version;
    next.latestDigest = release->SHA256;
    if (auto rules = checkHighWater(**mark, next); !rules) {
      // Whatever is neither of these two, a failed version comparison included, is reported below
      // as a version regression.
      for (const errors::Error& rule : {ErrGenerationRegression, ErrValidatorConflict}) {
        if (errors::Is(rules.error(), rule)) return errors::Errorf("%w: %v", ErrCatalogTampered, rule);
      }
      return errors::Errorf("%w: %v", ErrCatalogTampered, ErrVersionRegression);
    }
  }

  // 15-16: the answer.
  ResolvedRelease r;
  r.Generation = envelope->generation;
  r.Version = release->Version;
  r.URL = release->URL;
  r.Digest = release->SHA256;
  r.Signature = release->Signature;
  r.Kind = bundle->kind;
  r.MinHubVersion = manifest->minHubVersion;
  auto hub = semver::Compare(hubVersion_, manifest->minHubVersion);
  // Recorded, not refused: hub 0.39.5 against a minimum of 1.0.0 sets it, equal versions do not,
  // and an uncomparable version does.
  r.RequiresNewerHub = !hub || *hub < 0;
  r.Signer = std::string(*signer);
  return r;
}

errors::Result<LatestRelease> CatalogChecker::Check(const context::Context& ctx) const {
  auto release = TRY(resolve(ctx));
  // The commit comes before the answer, so a release whose mark cannot be saved is not reported.
  TRY(CommitResolvedRelease(release));
  return release.Latest();
}

errors::Result<LatestRelease> CatalogChecker::PreviewLatestPackage(const context::Context& ctx) const {
  auto release = TRY(resolve(ctx));
  TRY(validateNativePackage(os_, release));
  return release.Latest();
}

// Leaves the commit to the caller, who passes the result to CommitResolvedRelease. The hub test
// runs first, so a release that is too new gives ErrHubTooOld even if its package kind is wrong.
errors::Result<ResolvedRelease> CatalogChecker::ResolveLatestPackage(const context::Context& ctx) const {
  auto release = TRY(resolve(ctx));
  if (release.RequiresNewerHub) {
    return errors::Errorf("%w: Zevko %s requires Quorvantide %s", ErrHubTooOld, release.Version,
                          release.MinHubVersion);
  }
  TRY(validateNativePackage(os_, release));
  return release;
}

errors::Result<void> CatalogChecker::CommitResolvedRelease(const ResolvedRelease& release) const {
  CachedValidator mark;
  mark.generation = release.Generation;
  mark.latestVersion = release.Version;
  mark.latestDigest = release.Digest;
  mark.minHubVersion = release.MinHubVersion;
  mark.checkedAt = timefmt::FormatSeconds(now_->Now());
  // Another call may have stored a newer mark since this release was resolved, so the save can
  // still refuse it by rule.
  auto saved = saveCachedValidator(cachePath_, channel_, mark);
  if (saved) return errors::Ok();
  const errors::Error& err = saved.error();
  if (errors::Is(err, ErrGenerationRegression) || errors::Is(err, ErrVersionRegression) ||
      errors::Is(err, ErrValidatorConflict)) {
    return errors::Errorf("%w: %v", ErrCatalogTampered, err);
  }
  return errors::Errorf("%w: persist channel high-water mark", ErrCatalogUnreachable);
}

LatestRelease ResolvedRelease::Latest() const {
  // Positional initialisation: the order must follow the fields of LatestRelease.
  return {Generation, Version, Digest, MinHubVersion, RequiresNewerHub};
}

}  // namespace hubupdate
