/*
 * Counts, checks, encodes and trims UTF-8 text. Decode in the header is the one judge of a valid
 * sequence: counting reaches it through ValidSequenceLength, trimming calls it at both ends, and
 * IsValid is simply a count that succeeded. Append goes the other way, from code point to bytes.
 */
#include "seam/strictjson/utf8.h"

namespace seam::strictjson::utf8 {

bool IsValid(std::string_view s) { return CountCodePoints(s).has_value(); }

std::optional<std::size_t> CountCodePoints(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes count as one code point without a trip through the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      std::size_t n = ValidSequenceLength(s.substr(i));
      if (n == 0) return std::nullopt;
      i += n;
    }
    ++count;
  }
  return count;
}

// Trailing bytes carry six bits apiece. U+20AC takes three bytes: 0x20AC >> 12 is 2, giving E2,
// and the two lower groups give 82 and AC.
void Append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto first = Decode(s);
    if (!first || !IsSpace(first->first)) break;
    s.remove_prefix(first->second);
  }
  while (!s.empty()) {
    // The last sequence starts at the last byte that is no continuation
    // byte, at most four bytes from the end.
    std::size_t size = 1;
    while (size < 4 && size < s.size() && (static_cast<unsigned char>(s[s.size() - size]) & 0xC0) == 0x80) ++size;
    auto last = Decode(s.substr(s.size() - size));
    // A length below size means stray continuation bytes at the end: for a blank followed by 0x80,
    // size is 2 but Decode reads 1, so trimming stops.
    if (!last || last->second != size || !IsSpace(last->first)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace seam::strictjson::utf8
