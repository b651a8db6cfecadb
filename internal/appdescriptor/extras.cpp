// Value types of status extras.
#include "appdescriptor/appdescriptor.h"
#include "appdescriptor/detail.h"
#include "seam/timefmt/timefmt.h"

namespace appdescriptor {

namespace {

constexpr size_t maxRFC3339Bytes = 64;
constexpr size_t maxAbsPathBytes = 1024;

const RE2& ExtraTokenPattern() {
  static const RE2 pattern("^[a-z0-9_]{1,40}$");
  return pattern;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive letter, a colon and a separator, or two separators (a UNC path).
bool IsWindowsAbsolutePath(std::string_view s) {
  if (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
      IsSeparator(s[2])) {
    return true;
  }
  return s.size() >= 2 && IsSeparator(s[0]) && IsSeparator(s[1]);
}

// Valid UTF-8 without C0 or C1 controls or DEL.
bool IsCleanText(std::string_view s) {
  while (!s.empty()) {
    detail::Rune r = detail::DecodeFirst(s);
    if (!r.valid || r.value <= 0x1F || (r.value >= 0x7F && r.value <= 0x9F)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

bool IsAcceptableAbsPath(std::string_view s) {
  if (s.empty() || s.size() > maxAbsPathBytes || !IsCleanText(s)) return false;
  return IsWindowsAbsolutePath(s) || detail::IsHostAbsolutePath(s);
}

}  // namespace

bool StatusExtra::Accepts(std::string_view value) const {
  if (Type == ExtraToken) return detail::Matches(value, ExtraTokenPattern());
  if (Type == ExtraRFC3339) return value.size() <= maxRFC3339Bytes && timefmt::Parse(value).has_value();
  if (Type == ExtraAbsPath) return IsAcceptableAbsPath(value);
  return false;
}

}  // namespace appdescriptor
