// Release versions ordered by Semantic Versioning 2.0 precedence.
//
// Compare is the only operation: it parses both texts strictly (one
// optional leading "v", no surrounding white space, no trailing line break)
// and never orders a text that is not a version. Build metadata must be
// well formed and is then ignored. Numeric pre-release identifiers are
// compared as digit strings, so any length compares correctly. A caller
// that only wants to know whether a text is valid compares it with itself.
//
//   auto order = semver::Compare("1.0.0-rc.9", "v1.0.0-rc.10");  // -1
//   if (!order) return order.error();
#pragma once

#include <string_view>

#include "seam/errors/errors.h"

namespace semver {

// Wrapped (behind "has an invalid numeric component") when a major, minor
// or patch component does not fit in 64 unsigned bits.
inline const errors::Error ErrRange = errors::New("value out of range");

// -1 when a has lower precedence than b, 0 when equal, +1 when higher. An
// invalid text gives its error; a is parsed first, so when both are invalid
// the error names a.
errors::Result<int> Compare(std::string_view a, std::string_view b);

}  // namespace semver
