// Helpers shared by the files of this package; not part of its interface.
#pragma once

#include <cstddef>
#include <string_view>

#include <re2/re2.h>

namespace appdescriptor::detail {

struct Rune {
  char32_t value = 0;
  size_t size = 1;     // bytes taken; 1 for an invalid byte
  bool valid = false;  // false for bad, overlong or surrogate encodings
};

// The UTF-8 sequence at the start, or ending at the end, of s (non-empty).
Rune DecodeFirst(std::string_view s);
Rune DecodeLast(std::string_view s);

// Unicode white space.
bool IsSpace(char32_t c);

// Whether s is an absolute path in the host's own form (Linux: begins with
// "/"). Status extras also accept the Windows form.
bool IsHostAbsolutePath(std::string_view s);

// A whole-text match.
inline bool Matches(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace appdescriptor::detail
