// The form of removal paths and the relations of their names.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "pathclean/pathclean.h"

namespace appuninstall {

namespace internal {

namespace {

// Each code point simply case-folded; bytes that are no UTF-8 stand for
// themselves, apart from every code point.
std::u32string folded(std::string_view text) {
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
      out.push_back(static_cast<char32_t>(0x110000 + bytes[start]));
      i = start + 1;
      continue;
    }
    out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

}  // namespace

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string canonical(std::string_view path) { return pathclean::Clean(path); }

bool within(std::string_view p, std::string_view root) {
  const std::u32string path = folded(p);
  std::u32string base = folded(root);
  if (path == base) return true;
  if (!base.empty() && base.back() == U'/') base.pop_back();
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == U'/';
}

bool related(std::string_view a, std::string_view b) { return within(a, b) || within(b, a); }

}  // namespace internal

errors::Result<void> checkRemovalPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || !internal::isAbsolute(path) ||
      internal::canonical(path) != path) {
    return errors::Errorf("%w: %q", errPath, path);
  }
  if (path == "/") return errors::Errorf("%w: %q is a volume root", errPath, path);
  return errors::Ok();
}

}  // namespace appuninstall
