// Decoding a schema-checked catalog value into the records.
#include "seam/productcatalog/decode.h"

#include "seam/strictjson/decode.h"

namespace seam::productcatalog::detail {
namespace {

using Json = nlohmann::json;

// Builds a ProductCatalog from a parsed JSON value, from the top down. decodeCatalog calls
// DecodeValue, which sends the products through List to DecodeProduct, and that one uses List
// again for assets, details and actions. A record decoder first demands an object, then refuses
// keys outside its list, then reads the members by name. TRY ends the work at the first failure,
// so no partly filled record comes back.
errors::Result<std::vector<std::string>> Strings(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = strictjson::Member(object, key);
  // A missing key, a null and an empty array end up as the same empty vector, so a caller cannot
  // tell them apart. List below keeps that difference.
  if (list == nullptr || list->is_null()) return out;
  TRY(strictjson::ExpectArray(*list, key));
  out.reserve(list->size());
  for (const Json& item : *list) out.push_back(TRY(strictjson::AsString(item, key)));
  return out;
}

// Each element of object[key] through decode; absent (or null) gives nullopt.
template <class T, class F>
errors::Result<std::optional<std::vector<T>>> List(const Json& object, std::string_view key, F decode) {
  const Json* list = strictjson::Member(object, key);
  // Absence stays apart from emptiness: null gives nullopt, while [] passes on and gives a present
  // vector with no elements. ToJSON relies on this to write null for the first and [] for the
  // second.
  if (list == nullptr || list->is_null()) return std::optional<std::vector<T>>();
  TRY(strictjson::ExpectArray(*list, key));
  std::vector<T> out;
  out.reserve(list->size());
  // Elements keep their input order, and one failing element discards the whole list.
  for (const Json& item : *list) out.push_back(TRY(decode(item)));
  return std::optional<std::vector<T>>(std::move(out));
}

errors::Result<Asset> DecodeAsset(const Json& v) {
  TRY(strictjson::ExpectObject(v, "assets"));
  // A new field has to be added to this key list as well as to the struct and to ToJSON; otherwise
  // documents that carry it are refused here.
  TRY(strictjson::OnlyKeys(v, {"sha256", "content_type", "bytes"}));
  Asset a;
  a.SHA256 = TRY(strictjson::String(v, "sha256"));
  a.ContentType = TRY(strictjson::String(v, "content_type"));
  a.Bytes = TRY(strictjson::Uint64(v, "bytes"));
  return a;
}

errors::Result<DetailBlock> DecodeDetail(const Json& v) {
  TRY(strictjson::ExpectObject(v, "details"));
  // The list is the union of the keys of the different block types. Which keys belong to which
  // type is not checked in this step.
  TRY(strictjson::OnlyKeys(v, {"type", "text", "items", "label", "value", "asset", "alt", "action_id"}));
  DetailBlock d;
  d.Type = TRY(strictjson::String(v, "type"));
  d.Text = TRY(strictjson::String(v, "text"));
  d.Items = TRY(Strings(v, "items"));
  d.Label = TRY(strictjson::String(v, "label"));
  d.Value = TRY(strictjson::String(v, "value"));
  d.Asset = TRY(strictjson::String(v, "asset"));
  d.Alt = TRY(strictjson::String(v, "alt"));
  d.ActionID = TRY(strictjson::String(v, "action_id"));
  return d;
}

errors::Result<Action> DecodeAction(const Json& v) {
  TRY(strictjson::ExpectObject(v, "actions"));
  // Kind plays no part in the decoding: a managed action with a destination passes here with both
  // fields filled.
  TRY(strictjson::OnlyKeys(v, {"id", "kind", "capability", "purpose", "destination", "label"}));
  Action a;
  a.ID = TRY(strictjson::String(v, "id"));
  a.Kind = TRY(strictjson::String(v, "kind"));
  a.Capability = TRY(strictjson::String(v, "capability"));
  a.Purpose = TRY(strictjson::String(v, "purpose"));
  a.Destination = TRY(strictjson::String(v, "destination"));
  a.Label = TRY(strictjson::String(v, "label"));
  return a;
}

errors::Result<Product> DecodeProduct(const Json& v) {
  TRY(strictjson::ExpectObject(v, "products"));
  TRY(strictjson::OnlyKeys(v, {"app", "lifecycle", "name", "summary", "platforms", "required_capabilities",
                               "min_quorvantide_version", "assets", "details", "actions"}));
  Product p;
  p.App = TRY(strictjson::String(v, "app"));
  p.Lifecycle = TRY(strictjson::String(v, "lifecycle"));
  p.Name = TRY(strictjson::String(v, "name"));
  p.Summary = TRY(strictjson::String(v, "summary"));
  p.Platforms = TRY(Strings(v, "platforms"));
  p.RequiredCapabilities = TRY(Strings(v, "required_capabilities"));
  p.MinQuorvantideVersion = TRY(strictjson::String(v, "min_quorvantide_version"));
  // These three lists go through List rather than Strings, so a product without assets is written
  // again as "assets":null, whereas one without platforms becomes "platforms":[].
  p.Assets = TRY(List<Asset>(v, "assets", DecodeAsset));
  p.Details = TRY(List<DetailBlock>(v, "details", DecodeDetail));
  p.Actions = TRY(List<Action>(v, "actions", DecodeAction));
  return p;
}

errors::Result<ProductCatalog> DecodeValue(const Json& v) {
  TRY(strictjson::ExpectObject(v, "catalog"));
  TRY(strictjson::OnlyKeys(v, {"catalog_version", "revision", "products"}));
  ProductCatalog c;
  c.CatalogVersion = TRY(strictjson::String(v, "catalog_version"));
  c.Revision = TRY(strictjson::Uint64(v, "revision"));
  c.Products = TRY(List<Product>(v, "products", DecodeProduct));
  return c;
}

}  // namespace

errors::Result<ProductCatalog> decodeCatalog(const nlohmann::json& value) {
  // The result is held instead of passed through TRY so that the error can be wrapped with the
  // package's prefix first.
  auto catalog = DecodeValue(value);
  if (!catalog) return errors::Errorf("product catalog: parse JSON: %w", catalog.error());
  return catalog;
}

}  // namespace seam::productcatalog::detail
