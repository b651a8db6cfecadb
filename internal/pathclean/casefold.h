// Names compared as a case-insensitive file system compares them: each
// code point simply case-folded.
#pragma once

#include <string>
#include <string_view>

namespace pathclean {

// The text with each code point simply case-folded. A byte that is no
// UTF-8 stands for itself, apart from every code point, so two texts fold
// alike only when they are alike.
std::u32string SimpleCaseFolded(std::string_view text);

}  // namespace pathclean
