// The records written as JSON again, in the order of the format.
#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog {
namespace {

using Json = nlohmann::ordered_json;

void PutIfSet(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json out = Json::array();
  for (const T& item : *list) out.push_back(ToJSON(item));
  return out;
}

Json Strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

Json ToJSON(const Asset& asset) {
  Json out = Json::object();
  out["sha256"] = asset.SHA256;
  out["content_type"] = asset.ContentType;
  out["bytes"] = asset.Bytes;
  return out;
}

Json ToJSON(const DetailBlock& block) {
  Json out = Json::object();
  out["type"] = block.Type;
  PutIfSet(out, "text", block.Text);
  if (!block.Items.empty()) out["items"] = Strings(block.Items);
  PutIfSet(out, "label", block.Label);
  PutIfSet(out, "value", block.Value);
  PutIfSet(out, "asset", block.Asset);
  PutIfSet(out, "alt", block.Alt);
  PutIfSet(out, "action_id", block.ActionID);
  return out;
}

Json ToJSON(const Action& action) {
  Json out = Json::object();
  out["id"] = action.ID;
  out["kind"] = action.Kind;
  PutIfSet(out, "capability", action.Capability);
  PutIfSet(out, "purpose", action.Purpose);
  PutIfSet(out, "destination", action.Destination);
  out["label"] = action.Label;
  return out;
}

Json ToJSON(const Product& product) {
  Json out = Json::object();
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

Json ToJSON(const ProductCatalog& catalog) {
  Json out = Json::object();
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
