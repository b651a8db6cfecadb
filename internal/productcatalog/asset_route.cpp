/*
 * Requests under the prefix are checked for method and name, then resolved through the state
 * record to a revision's catalog and from there to the image bytes. The handler keeps no result
 * between requests, so the store's files are the only state that changes under it. Each lookup
 * sits between two reads of the state bytes, and its outcome, hit or miss, counts only when both
 * reads agree.
 */
#include "productcatalog/asset_route.h"

#include "productcatalog/images.h"

namespace productcatalog {
namespace {

// "state.json" is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kMaxStateBytes = 1 << 20;

// Upper case is refused because the digits become a map key that is compared exactly. Slashes,
// dots and percent signs fail too, so no path step gets through.
bool HexDigits(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class AssetRoute final : public webshell::Handler {
 public:
  AssetRoute(std::shared_ptr<const Store> store, std::shared_ptr<webshell::Handler> next, AssetRouteOptions options)
      : store_(std::move(store)), next_(std::move(next)), options_(std::move(options)) {}

  // The images are read from the store: only the paths passed on may be
  // answered at once, by the handler behind.
  std::optional<webshell::Response> ServeAtOnce(const webshell::Request& request) override {
    // An empty optional leaves the request to Serve, since a lookup has to read files.
    if (std::string_view(request.path).starts_with(catalogAssetsPrefix)) return std::nullopt;
    if (!next_) return webshell::NotFound();
    return next_->ServeAtOnce(request);
  }

  webshell::Response Serve(const webshell::Request& request) override {
    if (!std::string_view(request.path).starts_with(catalogAssetsPrefix)) {
      if (!next_) return webshell::NotFound();
      return next_->Serve(request);
    }
    std::string_view digits = std::string_view(request.path).substr(catalogAssetsPrefix.size());
    if ((request.method != "GET" && request.method != "HEAD") || !HexDigits(digits) || !store_) {
      return webshell::NotFound();
    }
    // A repair by Load uses up a try as well: after one, two lookups remain.
    for (int attempt = 1; attempt <= assetRouteTries; ++attempt) {
      auto before = readStateBytes();
      std::optional<stateRecord> state;
      if (before) {
        if (auto parsed = parseState(*before)) state = std::move(*parsed);
      }
      if (!state) {
        // Once, the store may repair or rebuild its state under its locks.
        if (attempt == 1 && store_->Load()) continue;
        return webshell::NotFound();
      }
      auto found = findAcceptedAsset(*store_, *state, digits);
      if (options_.after_lookup) options_.after_lookup();
      auto after = readStateBytes();
      // This comes before the check of found, because a miss may only mean that the revisions were
      // switched during the lookup. Dereferencing before is valid here, as state is set only when
      // that read succeeded.
      if (!after || *after != *before) continue;  // changed while looking
      if (!found) return webshell::NotFound();
      webshell::Response response{200,
                                  {{"Content-Type", found->first.ContentType},
                                   {"X-Content-Type-Options", "nosniff"},
                                   {"Cache-Control", "no-store"}},
                                  {}};
      // HEAD goes through the same lookup and checks as GET and differs only in its empty body.
      if (request.method == "GET") response.body = std::move(found->second);
      return response;
    }
    return webshell::NotFound();
  }

 private:
  errors::Result<std::string> readStateBytes() const { return store_->readStateBytes(kMaxStateBytes + 1); }

  std::shared_ptr<const Store> store_;
  std::shared_ptr<webshell::Handler> next_;
  AssetRouteOptions options_;
};

}  // namespace

std::optional<std::pair<Asset, std::string>> findAcceptedAsset(const Store& store, const stateRecord& state,
                                                               std::string_view hex_digits) {
  const std::string digest = "sha256:" + std::string(hex_digits);
  std::optional<revisionRecord> candidates[] = {state.Active, state.Previous};
  // Any failure moves on to the next candidate instead of ending the search. With an image damaged
  // in active revision 3 but intact in previous revision 2, the bytes come from 2.
  for (const auto& entry : candidates) {
    if (!entry) continue;
    auto read = store.readRevisionCatalog(entry->Revision, entry->SHA256);
    if (!read) continue;
    auto assets = catalogAssets(read->first, read->second.size());
    if (!assets) continue;
    auto asset = assets->find(digest);
    if (asset == assets->end()) continue;
    auto bytes = store.readAsset(entry->Revision, asset->second);
    if (!bytes) continue;
    return std::pair(asset->second, std::move(*bytes));
  }
  return std::nullopt;
}

std::shared_ptr<webshell::Handler> AssetHandler(std::shared_ptr<const Store> store,
                                                std::shared_ptr<webshell::Handler> next, AssetRouteOptions options) {
  return std::make_shared<AssetRoute>(std::move(store), std::move(next), std::move(options));
}

std::shared_ptr<webshell::Handler> CatalogAssets(const Service& service, std::shared_ptr<webshell::Handler> next) {
  auto store = service.store();
  if (!store) return next;
  return AssetHandler(std::move(store), std::move(next));
}

}  // namespace productcatalog
