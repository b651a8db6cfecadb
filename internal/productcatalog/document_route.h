// The page's document with the catalog inside it: the answer of "/" and
// "/index.html" carries the service's launch snapshot (what Load answers,
// taken by calling Load) in a <script type="application/json"
// id="catalog-snapshot"> element before "</head>", so the page can draw
// the product list in its first frame, before any bound call has answered.
// Every other path, and a document that is not a 200 HTML answer, is passed
// on unchanged.
//
// The catalog is outside input: its JSON is written with "<", ">", "&",
// U+2028 and U+2029 as \u escapes, so no product text can end the element
// or start markup, and JSON.parse gives back the same values.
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

// The document of next with service's launch snapshot inlined.
std::shared_ptr<webshell::Handler> CatalogDocument(std::shared_ptr<Service> service,
                                                   std::shared_ptr<webshell::Handler> next);

}  // namespace productcatalog
