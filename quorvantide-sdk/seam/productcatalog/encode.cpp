// The records written as JSON again, in the order of the format.
#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Turns the records back into JSON text. Marshal calls ToJSON for the catalog, and ListOrNull
// carries the call down through products to their assets, details and actions. An ordered_json
// object keeps its keys in the order of insertion, so the order of the assignments below is the
// order in the output, and moving one changes the bytes.
void PutIfSet(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

template <class T>
OrderedJson ListOrNull(const std::optional<std::vector<T>>& list) {
  // The nullptr becomes a JSON null, the mark of an absent list.
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  // The type of the item picks the overload; the header declares them, so this template can use
  // those defined further down.
  for (const T& item : *list) out.push_back(ToJSON(item));
  return out;
}

OrderedJson Strings(const std::vector<std::string>& list) {
  // Starting from an explicit array matters for an empty list: a default-made value would be
  // written as null instead of [].
  OrderedJson out = OrderedJson::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

OrderedJson ToJSON(const Asset& asset) {
  OrderedJson out = OrderedJson::object();
  out["sha256"] = asset.SHA256;
  out["content_type"] = asset.ContentType;
  out["bytes"] = asset.Bytes;
  return out;
}

OrderedJson ToJSON(const DetailBlock& block) {
  OrderedJson out = OrderedJson::object();
  out["type"] = block.Type;
  PutIfSet(out, "text", block.Text);
  // Decoding turns a missing list and [] into the same empty vector, so both are left out here.
  if (!block.Items.empty()) out["items"] = Strings(block.Items);
  PutIfSet(out, "label", block.Label);
  PutIfSet(out, "value", block.Value);
  PutIfSet(out, "asset", block.Asset);
  PutIfSet(out, "alt", block.Alt);
  PutIfSet(out, "action_id", block.ActionID);
  return out;
}

OrderedJson ToJSON(const Action& action) {
  OrderedJson out = OrderedJson::object();
  out["id"] = action.ID;
  out["kind"] = action.Kind;
  PutIfSet(out, "capability", action.Capability);
  PutIfSet(out, "purpose", action.Purpose);
  PutIfSet(out, "destination", action.Destination);
  // The label follows the optional keys, so a managed install action comes out as id, kind,
  // capability, label.
  out["label"] = action.Label;
  return out;
}

OrderedJson ToJSON(const Product& product) {
  OrderedJson out = OrderedJson::object();
  out["app"] = product.App;
  out["lifecycle"] = product.Lifecycle;
  out["name"] = product.Name;
  out["summary"] = product.Summary;
  out["platforms"] = Strings(product.Platforms);
  out["required_capabilities"] = Strings(product.RequiredCapabilities);
  out["min_quorvantide_version"] = product.MinQuorvantideVersion;
  out["assets"] = ListOrNull(product.Assets);
  out["details"] = ListOrNull(product.Details);
  out["actions"] = ListOrNull(product.Actions);
  return out;
}

OrderedJson ToJSON(const ProductCatalog& catalog) {
  OrderedJson out = OrderedJson::object();
  out["catalog_version"] = catalog.CatalogVersion;
  out["revision"] = catalog.Revision;
  out["products"] = ListOrNull(catalog.Products);
  return out;
}

std::string Marshal(const ProductCatalog& catalog) {
  // Texts are valid UTF-8 (the reader refuses anything else); a record
  // built by hand with invalid bytes is written with replacements rather
  // than throwing.
  return ToJSON(catalog).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace seam::productcatalog
