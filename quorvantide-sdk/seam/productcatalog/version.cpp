// Catalog versions: Semantic Versioning 2.0 with an optional "v" and
// optional minor and patch parts, compared by precedence.
#include <optional>
#include <string>
#include <vector>

#include "seam/productcatalog/detail.h"

namespace seam::productcatalog::detail {
namespace {

struct Parsed {
  std::string_view major, minor, patch;  // digits without leading zeros
  std::vector<std::string_view> prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A run of digits without a leading zero ("0" itself is fine) at the start
// of s; empty when there is none.
std::string_view TakeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return {};
  std::string_view number = s.substr(0, n);
  s.remove_prefix(n);
  return number;
}

// Dot-separated identifiers up to the end of s or a stop character.
bool TakeIdentifiers(std::string_view& s, char stop, bool numeric_rule, std::vector<std::string_view>* out) {
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && IsIdentChar(s[n])) ++n;
    std::string_view id = s.substr(0, n);
    if (id.empty()) return false;
    if (numeric_rule && id.size() > 1 && id[0] == '0' && AllDigits(id)) return false;
    if (out) out->push_back(id);
    s.remove_prefix(n);
    if (s.empty() || s[0] == stop) return true;
    if (s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

std::optional<Parsed> Parse(std::string_view text) {
  // The text after the "v" that normalizeVersion puts in front.
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Parsed p;
  p.major = TakeNumber(s);
  if (p.major.empty()) return std::nullopt;
  if (s.empty()) {
    p.minor = "0";
    p.patch = "0";
    return p;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  p.minor = TakeNumber(s);
  if (p.minor.empty()) return std::nullopt;
  if (s.empty()) {
    p.patch = "0";
    return p;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  p.patch = TakeNumber(s);
  if (p.patch.empty()) return std::nullopt;
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    if (!TakeIdentifiers(s, '+', true, &p.prerelease)) return std::nullopt;
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!TakeIdentifiers(s, '\0', false, nullptr) || !s.empty()) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

// Digit strings without leading zeros: the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  bool an = AllDigits(a);
  bool bn = AllDigits(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an) return -1;  // numeric identifiers have lower precedence
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string normalizeVersion(std::string_view version) {
  if (!version.empty() && version[0] == 'v') return std::string(version);
  return "v" + std::string(version);
}

bool isVersion(std::string_view version) { return Parse(version).has_value(); }

int compareVersions(std::string_view a, std::string_view b) {
  auto x = Parse(a);
  auto y = Parse(b);
  if (!x || !y) {
    // Callers compare only valid versions; an invalid one sorts lowest.
    if (!x && !y) return 0;
    return !x ? -1 : 1;
  }
  if (int c = CompareNumbers(x->major, y->major)) return c;
  if (int c = CompareNumbers(x->minor, y->minor)) return c;
  if (int c = CompareNumbers(x->patch, y->patch)) return c;
  if (x->prerelease.empty() || y->prerelease.empty()) {
    if (x->prerelease.empty() && y->prerelease.empty()) return 0;
    return x->prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < x->prerelease.size() && i < y->prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(x->prerelease[i], y->prerelease[i])) return c;
  }
  if (x->prerelease.size() == y->prerelease.size()) return 0;
  return x->prerelease.size() < y->prerelease.size() ? -1 : 1;
}

}  // namespace seam::productcatalog::detail
