// The catalog image route: "/catalog-assets/" followed by the 64 lower-case
// hexadecimal digits of an image's SHA-256 answers with that image, taken
// only from a revision the store has accepted (the active one, then the
// previous one) and checked again on every request.
//
// The route sits in front of the page file server and passes every other
// path on unchanged. It never reports an error: a wrong method, a malformed
// name, an unreadable state or an image no accepted revision yields intact
// all answer 404 "404 page not found". It takes no lock and caches nothing:
// it reads "state.json" before and after each lookup and starts over (at
// most three tries in all) when the bytes differ, so a lookup that
// overlapped an acceptance is never answered. It writes nothing itself; only
// an unreadable state on the first try lets the store's Load repair it. The
// file names it opens are made from the validated digits alone, never from
// the request path.
//
//   auto assets = productcatalog::CatalogAssets(*catalog, fileServer);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "productcatalog/service.h"
#include "productcatalog/store.h"
#include "webshell/http.h"

namespace productcatalog {

inline constexpr std::string_view catalogAssetsPrefix = "/catalog-assets/";
inline constexpr int assetRouteTries = 3;

struct AssetRouteOptions {
  // Called after each lookup, before "state.json" is read again; empty in
  // the program. Tests change the state here.
  std::function<void()> after_lookup;
};

// The image route of store in front of next.
std::shared_ptr<webshell::Handler> AssetHandler(std::shared_ptr<const Store> store,
                                                std::shared_ptr<webshell::Handler> next,
                                                AssetRouteOptions options = {});

// The route of the service's store in front of next, or next itself when
// the service has no store.
std::shared_ptr<webshell::Handler> CatalogAssets(const Service& service, std::shared_ptr<webshell::Handler> next);

// The image with these 64 digits from the state's active revision, else
// its previous one: its record and bytes, after every check of the store.
std::optional<std::pair<Asset, std::string>> findAcceptedAsset(const Store& store, const stateRecord& state,
                                                               std::string_view hex_digits);

}  // namespace productcatalog
