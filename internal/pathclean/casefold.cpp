/*
 * Decodes UTF-8 with ICU and gives one output element for each code point or undecodable byte.
 */
#include "pathclean/casefold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace pathclean {

std::u32string SimpleCaseFolded(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Code points end at 0x10FFFF, so a stray byte 0xFF becomes 0x1100FF and equals none of
      // them.
      out.push_back(static_cast<char32_t>(0x110000 + bytes[start]));
      // U8_NEXT may have passed several bytes; going back to start + 1 keeps each one separate.
      i = start + 1;
      continue;
    }
    out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

}  // namespace pathclean
