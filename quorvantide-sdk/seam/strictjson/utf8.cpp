#include "seam/strictjson/utf8.h"

namespace seam::strictjson::utf8 {

std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return std::pair<char32_t, std::size_t>{c, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return std::nullopt;
    char32_t cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return std::nullopt;
    char32_t cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, 4};
  }
  return std::nullopt;
}

std::size_t ValidSequenceLength(std::string_view s) {
  auto d = Decode(s);
  return d ? d->second : 0;
}

bool IsValid(std::string_view s) { return CountCodePoints(s).has_value(); }

std::optional<std::size_t> CountCodePoints(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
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
    if (!last || last->second != size || !IsSpace(last->first)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace seam::strictjson::utf8
