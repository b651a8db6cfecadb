// The release resolver: one resolution of the program's own channel.
#include "appupdate/resolver.h"

#include "appupdate/pointer.h"
#include "appupdate/validator.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace appupdate {
namespace {

// Matched exactly in two places of Resolve: it picks the program's entry in the feed and the
// references in the signed payload. A spelling that differs in either place yields no releases or
// no manifest.
constexpr std::string_view kApp = "quorvantide";

// The key under which a digest is remembered, for example "1.5.0/windows/amd64". It is written
// into the validator file, so another format would no longer match saved entries and their digests
// would go uncompared.
std::string identityOf(const catalog::Release& release) {
  return release.Version + "/" + release.OS + "/" + release.Arch;
}

// Steps 8 and 13 against one validator: the generation never falls, a
// generation keeps its payload, an observed release keeps its digest.
errors::Result<void> checkGeneration(const catalogValidator& validator, std::int64_t generation,
                                     std::string_view payload_digest) {
  // With 8 saved, generation 7 is refused here, 8 passes the next test only with the same payload
  // digest, and 9 passes both with any payload.
  if (generation < validator.generation) return errors::New("appupdate: signed channel generation regressed");
  if (generation == validator.generation && payload_digest != validator.payloadSHA256) {
    return errors::New("appupdate: signed channel changed without a new generation");
  }
  return errors::Ok();
}

// Compares first and merges afterwards, so on an error observed is left as it was. An identity
// that is new to the validator passes.
errors::Result<void> checkAndKeepReleases(const catalogValidator& validator,
                                          std::map<std::string, std::string>& observed) {
  for (const auto& [identity, digest] : observed) {
    auto known = validator.releases.find(identity);
    if (known != validator.releases.end() && known->second != digest) {
      return errors::New("appupdate: release bytes changed for an observed version");
    }
  }
  // After the loop above, identities held by both sides have equal digests, so this only adds
  // those the present feed no longer lists. Without it a release could vanish for one generation
  // and return with other bytes.
  for (const auto& [identity, digest] : validator.releases) observed.try_emplace(identity, digest);
  return errors::Ok();
}

}  // namespace

std::unique_ptr<CatalogClient> NewCatalogClient(std::string base, std::string channel, TrustKeys keys,
                                                std::filesystem::path validator_path, Platform platform) {
  // The constructor is private and open to this friend alone, which std::make_unique is not; hence
  // the plain new.
  std::unique_ptr<CatalogClient> client(new CatalogClient());
  while (base.ends_with('/')) base.pop_back();
  // With no trailing slash left, base_ + "/" + key has a single slash between them. Resolve relies
  // on that when it compares release URLs as whole strings.
  client->base_ = std::move(base);
  client->channel_ = std::move(channel);
  client->keys_ = std::move(keys);
  client->validator_path_ = std::move(validator_path);
  client->platform_ = std::move(platform);
  httpsclient::Options options;
  options.request_timeout = std::chrono::seconds(10);
  // A failure is stored in http_ instead of being reported here; fetch returns it on the first
  // request.
  client->http_ = httpsclient::Client::New(options);
  return client;
}

void CatalogClient::SetHTTPClient(httpsclient::Client client) {
  // The mutex Resolve holds from start to end, so a replacement waits for a running resolution and
  // no resolution changes clients midway.
  std::lock_guard lock(validatorMu);
  http_ = std::move(client);
}

void CatalogClient::SetValidatorWriteSteps(platform::AtomicWriteSteps steps) {
  std::lock_guard lock(validatorMu);
  write_steps_ = std::move(steps);
}

errors::Result<std::string> CatalogClient::fetch(const context::Context& ctx, std::string_view key) const {
  if (!http_) return http_.error();
  auto response = TRY(http_->Get(ctx, base_ + "/" + std::string(key), maximumCatalogObjectBytes));
  // A redirect is never followed: it fails here with its own status.
  if (response.status != 200) return errors::Errorf("HTTP status %d", response.status);
  // Looked at after the status, so a 404 with a broken body is still reported as a 404.
  if (response.body_error) {
    if (errors::Is(*response.body_error, httpsclient::ErrBodyTooLarge)) {
      return errors::New("appupdate: catalog object is too large");
    }
    return *response.body_error;
  }
  return std::move(response.body);
}

errors::Result<std::string> CatalogClient::fetchObject(const context::Context& ctx, const objectRef& ref) const {
  // Comes before the request, so a malformed key is never made part of a URL.
  TRY(validateObjectReference(ref));
  std::string body = TRY(fetch(ctx, ref.key));
  if (crypto::DigestText(crypto::SHA256Of(body)) != ref.sha256) {
    return errors::New("appupdate: catalog object digest mismatch");
  }
  return body;
}

errors::Result<std::pair<ResolvedRelease, bool>> CatalogClient::Resolve(const context::Context& ctx,
                                                                        std::string_view installed_version) {
  std::lock_guard lock(validatorMu);

  auto pointer_bytes = fetch(ctx, "channels/" + channel_ + ".json");
  if (!pointer_bytes) return errors::Errorf("appupdate: fetch channel pointer: %w", pointer_bytes.error());
  auto envelope = parsePointerEnvelope(*pointer_bytes);
  if (!envelope) return errors::Errorf("appupdate: parse channel pointer: %w", envelope.error());
  // The payload is parsed from the bytes this call returns, so nothing in it is read before the
  // signature has been checked.
  auto verified = TRY(verifyPointer(channel_, keys_, *envelope));
  auto payload = parsePointerPayload(verified.payload);
  if (!payload) return errors::Errorf("appupdate: parse signed pointer payload: %w", payload.error());
  // Later steps take the generation from the envelope, so it has to equal the one inside the
  // signed payload.
  if (payload->channel != channel_ || payload->generation != envelope->Generation) {
    return errors::New("appupdate: pointer envelope and payload disagree");
  }
  const std::int64_t generation = envelope->Generation;
  const std::string payload_digest = crypto::EncodeHex(crypto::DigestBytes(crypto::SHA256Of(verified.payload)));

  // Read before the feed, so a regressed generation ends the resolution without further requests.
  // The cause is formatted with %v: callers can match ErrUnsafeUpdateState, while the cause
  // remains as text.
  auto loaded = loadValidator(validator_path_);
  if (!loaded) return errors::Errorf("%w: %v", ErrUnsafeUpdateState, loaded.error());
  const std::optional<catalogValidator>& validator = *loaded;
  if (validator) {
    TRY(checkGeneration(*validator, generation, payload_digest));
  } else if (generation <= 0) {
    // A server fault, refused before anything is written rather than left
    // to the validator's own refusal (which would read as local damage).
    return errors::New("appupdate: signed channel generation is not positive");
  }

  std::string feed_bytes = TRY(fetchObject(ctx, payload->feed));
  auto feed = catalog::Load(feed_bytes);
  if (!feed) return errors::Errorf("appupdate: invalid catalog feed: %w", feed.error());
  std::vector<catalog::Release> releases;
  for (const catalog::App& app : feed->Apps) {
    if (app.AppID != kApp) continue;
    for (const catalog::Release& release : app.Versions) {
      if (release.OS == platform_.OS && release.Arch == platform_.Arch) releases.push_back(release);
    }
    // The first entry of the program ends the search. If there is none, releases stays empty and
    // the run still goes on to save the new generation.
    break;
  }

  std::vector<Candidate> candidates;
  std::map<std::string, std::string> observed;
  for (const catalog::Release& release : releases) {
    const manifestRef* ref = nullptr;
    int matches = 0;
    for (const manifestRef& m : payload->manifests) {
      if (m.app == kApp && m.version == release.Version && m.os == release.OS && m.arch == release.Arch) {
        ref = &m;
        ++matches;
      }
    }
    // Neither zero nor two matching references will do: with two, the signed payload would not say
    // which manifest counts.
    if (matches != 1) return errors::New("appupdate: release has no unique signed manifest");
    std::string manifest_bytes = TRY(fetchObject(ctx, ref->object));
    auto manifest = ParseReleaseManifest(manifest_bytes);
    if (!manifest) return errors::Errorf("appupdate: invalid release manifest: %w", manifest.error());
    const Artifact* bundle = nullptr;
    int bundles = 0;
    for (const Artifact& artifact : manifest->Artifacts) {
      if (artifact.Role == "bundle") {
        bundle = &artifact;
        ++bundles;
      }
    }
    // The count is tested first because bundle is null when no artifact has that role. The URL
    // must equal base_ + "/" + key in full, so another host or an extra path segment is refused.
    if (bundles != 1 || release.URL != base_ + "/" + bundle->Key) {
      return errors::New("appupdate: release URL leaves the trusted catalog host");
    }
    observed[identityOf(release)] = release.SHA256;
    candidates.push_back(Candidate{release, std::move(*manifest)});
  }
  if (validator) TRY(checkAndKeepReleases(*validator, observed));

  // Runs before the save, so a failed selection leaves the validator unchanged.
  auto [chosen, offered] = TRY(SelectLatestCompatible(installed_version, candidates, platform_));

  // Another process of the user may have saved since the load: the checks
  // are applied again to the file as it stands, under its lock, so that its
  // generation never falls and no identity it holds is dropped.
  TRY(updateValidator(
      validator_path_,
      [&](const std::optional<catalogValidator>& current) -> errors::Result<catalogValidator> {
        // observed already holds what the first load knew; the merge below adds what was saved
        // since. If 4 was loaded and another process saved 6 meanwhile, generation 7 passes and
        // takes over the releases of 6, while 5 is refused.
        catalogValidator next{generation, payload_digest, observed};
        if (current) {
          TRY(checkGeneration(*current, generation, payload_digest));
          TRY(checkAndKeepReleases(*current, next.releases));
        }
        return next;
      },
      write_steps_));

  // Reached after the save, so a generation counts as seen even when it offers nothing.
  if (!offered) return std::pair{ResolvedRelease{}, false};
  chosen.Generation = generation;
  chosen.Signer = verified.key;
  return std::pair{std::move(chosen), true};
}

}  // namespace appupdate
