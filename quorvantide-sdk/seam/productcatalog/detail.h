// Helpers shared by the files of this package and its tests; not part of
// its interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace seam::productcatalog::detail {

// No control character (U+0000 to U+001F, U+007F to U+009F), no format
// character (Cf), no line or paragraph separator (Zl, Zp). Text must be
// valid UTF-8 (the JSON reader guarantees it); an invalid text fails.
bool safeText(std::string_view text);

// The number of code points of valid UTF-8 text.
std::size_t codePoints(std::string_view text);

// A text from min to max code points that passes safeText.
bool validText(std::string_view text, std::size_t min, std::size_t max);

// A "v" in front unless the text already begins with one.
std::string normalizeVersion(std::string_view version);
// Semantic Versioning 2.0 after the "v", minor and patch optional.
bool isVersion(std::string_view version);
// Precedence of two valid versions: -1, 0 or +1 (build parts ignored).
int compareVersions(std::string_view a, std::string_view b);

// An absolute https address with a host, without user information, of at
// most 2,048 code points, passing safeText.
bool secureWebAddress(std::string_view destination);

}  // namespace seam::productcatalog::detail
