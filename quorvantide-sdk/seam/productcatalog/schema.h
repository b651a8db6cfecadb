// The embedded catalog schema and its one compilation per process; not
// part of the package's interface.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace seam::productcatalog::detail {

// The bytes of "product-catalog.v1.json".
extern const std::string_view EmbeddedSchema;

// Checks a catalog value against the schema. The schema is compiled on the
// first call; concurrent first callers wait for that one compilation, and
// a failure to compile is kept and returned by every later call.
errors::Result<void> validateCatalogSchema(const nlohmann::json& instance);

}  // namespace seam::productcatalog::detail
