// Text rules of the catalog: the safe-text rule and code-point lengths.
#include <re2/re2.h>

#include "seam/productcatalog/detail.h"
#include "seam/strictjson/utf8.h"

namespace seam::productcatalog::detail {
namespace {

// Control characters, format characters and the two separators. RE2 knows
// the Unicode general categories, so no table of our own is needed.
const RE2& UnsafeCharacter() {
  static const RE2 re(R"([\x{0}-\x{1f}\x{7f}-\x{9f}\p{Cf}\p{Zl}\p{Zp}])");
  return re;
}

}  // namespace

bool safeText(std::string_view text) {
  // Plain ASCII without controls is by far the common case.
  bool ascii = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return true;
  if (!strictjson::utf8::IsValid(text)) return false;
  return !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), UnsafeCharacter());
}

std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool validText(std::string_view text, std::size_t min, std::size_t max) {
  // Every code point takes at least one byte and at most four.
  if (text.size() < min || text.size() / 4 > max) return false;
  std::size_t n = codePoints(text);
  return n >= min && n <= max && safeText(text);
}

}  // namespace seam::productcatalog::detail
