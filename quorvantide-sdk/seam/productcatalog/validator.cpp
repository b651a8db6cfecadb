// The validator: options, then one catalog document through every check.
#include "seam/productcatalog/decode.h"
#include "seam/productcatalog/detail.h"
#include "seam/productcatalog/jsontext.h"
#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/schema.h"

namespace seam::productcatalog {

errors::Result<Validator> NewValidator(ValidationOptions options) {
  if (options.Mode != ModeConsumer && options.Mode != ModePublication) {
    return errors::Errorf("product catalog: unknown validation mode %q", options.Mode);
  }
  if (options.Mode == ModeConsumer && !detail::isVersion(options.ClientVersion)) {
    return errors::Errorf("product catalog: consumer client version %q is not valid SemVer", options.ClientVersion);
  }
  return Validator(std::move(options));
}

errors::Result<ProductCatalog> Validator::Load(std::string_view catalog) const {
  if (catalog.size() > maxCatalogBytes) {
    return errors::Errorf("product catalog: catalog exceeds %d bytes", maxCatalogBytes);
  }
  // One strict reading serves the text rules, the schema and the decoding,
  // so no later step can see a different value than the one checked.
  auto doc = TRY(detail::rejectDuplicateJSONKeys(catalog));
  TRY(detail::validateCatalogSchema(doc.value));
  auto record = TRY(detail::decodeCatalog(doc.value));
  TRY(detail::validate(record, options_));
  return record;
}

}  // namespace seam::productcatalog
