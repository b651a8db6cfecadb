// The page's document with the catalog inside it: the answer of "/" and
// "/index.html" carries the service's launch snapshot (what Load answers,
// taken by calling Load) in a <script type="application/json"
// id="catalog-snapshot"> element before "</head>", so the page can draw
// the product list in its first frame, before any bound call has answered.
// When that snapshot is a ready catalog with products, the page's mount
// point (<div id="app"></div>) also holds the list drawn as static HTML,
// in the page's own classes and places, so that the first paint shows it
// before any script has run; the page replaces it when it mounts. Every
// other path, and a document that is not a 200 HTML answer, is passed on
// unchanged.
//
// The catalog is outside input: its JSON is written with "<", ">", "&",
// U+2028 and U+2029 as \u escapes, so no product text can end the element
// or start markup, and JSON.parse gives back the same values; in the
// static list every text and attribute value is HTML-escaped.
//
//   auto assets = productcatalog::CatalogDocument(catalog, fileServer);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "productcatalog/service.h"
#include "webshell/http.h"

namespace productcatalog {

inline constexpr std::string_view catalogSnapshotElementID = "catalog-snapshot";

// The JSON text of value, safe inside a <script> element.
std::string ScriptSafeJSON(const nlohmann::ordered_json& value);

// text with &, <, >, " and ' written as character references: safe as
// element text and inside a quoted attribute value.
std::string HTMLEscaped(std::string_view text);

// The static first list of snapshot (the inside of the page's mount
// point); empty when it is not a ready catalog with products to list.
std::string FirstListHTML(const ServiceSnapshot& snapshot);

// The document of next with service's launch snapshot inlined.
std::shared_ptr<webshell::Handler> CatalogDocument(std::shared_ptr<Service> service,
                                                   std::shared_ptr<webshell::Handler> next);

}  // namespace productcatalog
