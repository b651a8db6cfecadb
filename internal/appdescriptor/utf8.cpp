#include "appdescriptor/detail.h"
#include "seam/strictjson/utf8.h"

namespace appdescriptor::detail {

Rune DecodeFirst(std::string_view s) {
  auto decoded = seam::strictjson::utf8::Decode(s);
  if (!decoded) return {};
  return {decoded->first, decoded->second, true};
}

Rune DecodeLast(std::string_view s) {
  // A sequence is at most four bytes; its first byte is no continuation byte.
  for (size_t size = 1; size <= 4 && size <= s.size(); ++size) {
    const unsigned char lead = static_cast<unsigned char>(s[s.size() - size]);
    if ((lead & 0xC0) == 0x80) continue;
    Rune r = DecodeFirst(s.substr(s.size() - size));
    return r.valid && r.size == size ? r : Rune{};
  }
  return {};
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace appdescriptor::detail
