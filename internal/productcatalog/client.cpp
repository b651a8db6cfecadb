// Fetching a candidate from the catalog host.
#include "productcatalog/client.h"

#include "productcatalog/images.h"
#include "seam/productcatalog/url.h"

namespace productcatalog {
namespace {

namespace sdk = seam::productcatalog;

// Drops the algorithm prefix, so "sha256:ab12" becomes "objects/ab12"; a digest without the prefix
// is used whole.
std::string ObjectPath(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  if (digest.starts_with(prefix)) digest.remove_prefix(prefix.size());
  return "objects/" + std::string(digest);
}

// Only ErrUntrustedCatalog goes in through %w and can be matched with errors::Is; the cause is
// added as text, which keeps a failure from matching a second sentinel.
errors::Error Untrusted(const errors::Error& cause) { return errors::Errorf("%w: %v", ErrUntrustedCatalog, cause); }

// One attempt; retry says whether a second one is allowed.
struct Attempt {
  errors::Result<std::string> body;
  bool retry = false;
};

Attempt FetchOnce(const httpsclient::Client& http, const context::Context& ctx, const std::string& address,
                  std::uint64_t limit) {
  auto response = http.Get(ctx, address, limit);
  if (!response) {
    // A request that can't be built would fail the same way again, so it is final, unlike the
    // transport failures below.
    if (errors::Is(response.error(), httpsclient::ErrBadRequest)) {
      return {errors::Errorf("%w: build request: %v", ErrCatalogUnavailable, response.error()), false};
    }
    return {errors::Errorf("%w: request: %v", ErrCatalogUnavailable, response.error()), true};
  }
  // Anything but 200 fails here, 204 and an unfollowed 302 included; only 500 to 599 earns a
  // second attempt.
  if (response->status != 200) {
    bool server_error = response->status >= 500 && response->status <= 599;
    return {errors::Errorf("%w: server returned %d", ErrCatalogUnavailable, response->status), server_error};
  }
  if (response->body_error) {
    // The host answered, but with more than the limit allows, so this counts as untrusted content
    // and is not asked for again.
    if (errors::Is(*response->body_error, httpsclient::ErrBodyTooLarge)) {
      return {errors::Errorf("%w: response exceeds %d bytes", ErrUntrustedCatalog, limit), false};
    }
    return {errors::Errorf("%w: read response: %v", ErrCatalogUnavailable, *response->body_error), true};
  }
  return {std::move(response->body), false};
}

}  // namespace

errors::Result<Client> NewClient(ClientConfig config) {
  auto base = sdk::ParseURL(config.BaseURL);
  if (!base || base->Scheme.empty() || base->Hostname.empty() || base->HasUserInfo || base->HasQuery ||
      base->HasFragment) {
    return errors::New("productcatalog: invalid catalog base URL");
  }
  // The validator is thrown away: building it here makes an invalid client version fail at
  // construction instead of at the first Fetch.
  TRY(sdk::NewValidator({.Mode = std::string(sdk::ModeConsumer), .ClientVersion = config.ClientVersion}));
  std::string canonical = base->WithoutQuery();
  while (canonical.ends_with('/')) canonical.pop_back();
  auto http = TRY(httpsclient::Client::New(config.HTTP));
  // The map is a value: its keys and key bytes are copies of the caller's.
  return Client(std::move(canonical), config.TrustedKeys, config.ClientVersion, std::move(http),
                config.FetchTimeout);
}

std::string Client::url(std::string_view relative) const { return base_ + "/" + std::string(relative); }

errors::Result<std::string> Client::fetch(const context::Context& ctx, std::string_view relative,
                                          std::uint64_t limit) const {
  std::string address = url(relative);
  Attempt first = FetchOnce(http_, ctx, address, limit);
  // Returns a success or a final failure; otherwise the second attempt's result stands, whatever
  // its own retry flag says.
  if (first.body || !first.retry) return std::move(first.body);
  return std::move(FetchOnce(http_, ctx, address, limit).body);
}

errors::Result<Candidate> Client::Fetch(const context::Context& parent) const {
  // One deadline covers the pointer, the catalog, the images and their second attempts, so a slow
  // step leaves less time for the later ones.
  auto [ctx, cancel] = context::WithTimeout(parent, fetch_timeout_);
  // Calls cancel on every way out, including the early returns hidden in TRY.
  struct Ender {
    std::function<void()>& cancel;
    ~Ender() { cancel(); }
  } ender{cancel};

  // Errors from fetch already carry their sentinel, so TRY passes them on without Untrusted.
  std::string pointer_bytes = TRY(fetch(ctx, pointerPath, sdk::maxPointerBytes));
  auto pointer = sdk::VerifySignedPointer(pointer_bytes, keys_);
  if (!pointer) return Untrusted(pointer.error());

  std::string raw = TRY(fetch(ctx, ObjectPath(pointer->Catalog.SHA256), sdk::maxCatalogBytes));
  auto validator = sdk::NewValidator({.Mode = std::string(sdk::ModeConsumer), .ClientVersion = version_});
  if (!validator) return errors::Errorf("%w: configure validator: %v", ErrUntrustedCatalog, validator.error());
  auto catalog = validator->Load(raw);
  if (!catalog) return Untrusted(catalog.error());
  // Load judges the catalog by itself; this step ties its bytes and revision to the signed
  // pointer.
  if (auto bound = pointer->VerifyCatalog(raw, *catalog); !bound) return Untrusted(bound.error());
  auto assets = catalogAssets(*catalog, raw.size());
  if (!assets) return Untrusted(assets.error());

  Candidate candidate;
  for (const auto& [digest, asset] : *assets) {
    // The declared size is the read limit: a longer image fails in fetch, a shorter one in
    // verifyAsset.
    std::string image = TRY(fetch(ctx, ObjectPath(digest), asset.Bytes));
    if (auto ok = verifyAsset(asset, image); !ok) return Untrusted(ok.error());
    candidate.Assets.emplace(digest, std::move(image));
  }
  // Moved only now, because the steps above still read the pointer, the catalog and the raw bytes.
  candidate.Pointer = std::move(*pointer);
  candidate.Catalog = std::move(*catalog);
  candidate.Raw = std::move(raw);
  return candidate;
}

}  // namespace productcatalog
