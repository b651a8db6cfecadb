// Record decoding and the rules beyond the schema; not part of the
// package's interface.
#pragma once

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"
#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog::detail {

// Unknown keys are refused; "revision" and "bytes" take only integer
// literals that fit 64 unsigned bits. Failures are
// "product catalog: parse JSON: %w".
errors::Result<ProductCatalog> decodeCatalog(const nlohmann::json& value);

// The rules beyond the schema; changes the catalog in place (consumer
// adjustments).
errors::Result<void> validate(ProductCatalog& catalog, const ValidationOptions& options);

}  // namespace seam::productcatalog::detail
