// The JSON text rules shared by the catalog and the pointer envelope; not
// part of the package's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"
#include "seam/strictjson/strictjson.h"

namespace seam::productcatalog::detail {

// Reads text with duplicate keys refused and a depth limit of 64, giving
// the value and the raw spans asked for. Depth, duplicate-key and syntax
// faults are "product catalog: parse JSON: %w"; a second value after the
// first is "product catalog: trailing JSON data".
errors::Result<strictjson::Document> rejectDuplicateJSONKeys(std::string_view text,
                                                             std::vector<std::string> spans = {});

}  // namespace seam::productcatalog::detail
