// UTF-8 helpers shared by the JSON reader and the schema validator.
//
// Valid means RFC 3629: shortest form only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace seam::strictjson::utf8 {

// The length (1 to 4) of the valid sequence at the start of s, or 0.
inline std::size_t ValidSequenceLength(std::string_view s);
bool IsValid(std::string_view s);
// The number of code points of valid UTF-8 text; nullopt when invalid.
std::optional<std::size_t> CountCodePoints(std::string_view s);
// Decodes the sequence at the start of s: the code point and its length;
// nullopt when s does not start with a valid sequence.
inline std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view s);
// Appends the encoding of cp (which must not be a surrogate).
void Append(std::string& out, std::uint32_t cp);

// Unicode white space (the White_Space property: the ASCII blanks and line
// ends, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000).
bool IsSpace(char32_t cp);
// s without leading and trailing Unicode white space; an invalid byte ends
// the trimming on its side, as it is no white space.
std::string_view TrimSpace(std::string_view s);

// Inline: the reader and the text rules ask once per code point.
inline std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view s) {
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

inline std::size_t ValidSequenceLength(std::string_view s) {
  auto d = Decode(s);
  return d ? d->second : 0;
}

}  // namespace seam::strictjson::utf8
