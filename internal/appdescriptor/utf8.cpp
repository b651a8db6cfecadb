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

bool IsSpace(char32_t c) { return seam::strictjson::utf8::IsSpace(c); }

}  // namespace appdescriptor::detail
