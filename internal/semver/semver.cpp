#include "semver/semver.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace semver {

namespace {

// RE2's "$" is the end of the text (no multi-line mode), so a trailing line
// break does not match, and "\d" is ASCII only.
const RE2& Pattern() {
  static const RE2 pattern(
      R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?)"
      R"((?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return pattern;
}

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string_view> prerelease;  // views into the caller's text
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The pattern has already made sure text is a run of ASCII digits.
errors::Result<std::uint64_t> ParseNumber(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return errors::Errorf("parse %q: %w", digits, ErrRange);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("parse %q: invalid syntax", digits);
  }
  return value;
}

errors::Result<Version> Parse(std::string_view text) {
  re2::StringPiece major, minor, patch, pre, build;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), Pattern(), &major, &minor, &patch, &pre,
                      &build)) {
    return errors::Errorf("semver: %q is not a valid SemVer 2.0 version", text);
  }
  Version v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  re2::StringPiece parts[] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    auto number = ParseNumber(std::string_view(parts[i].data(), parts[i].size()));
    if (!number) return errors::Errorf("semver: %q has an invalid numeric component: %w", text, number.error());
    *fields[i] = *number;
  }
  // An absent group matches empty; a present one never does.
  std::string_view rest(pre.data(), pre.size());
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view id = rest.substr(0, dot);
    if (id.size() > 1 && id.front() == '0' && AllDigits(id)) {
      return errors::Errorf("semver: %q has a numeric prerelease identifier with a leading zero", text);
    }
    v.prerelease.push_back(id);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int CompareNumbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = AllDigits(a);
  const bool b_numeric = AllDigits(b);
  if (a_numeric && b_numeric) {
    // No leading zeros, so the longer digit string is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return Sign(a.compare(b));
  }
  if (a_numeric) return -1;
  if (b_numeric) return 1;
  return Sign(a.compare(b));
}

int ComparePrerelease(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;  // a release outranks its pre-releases
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    return CompareIdentifiers(a[i], b[i]);
  }
  return CompareNumbers(a.size(), b.size());
}

}  // namespace

errors::Result<int> Compare(std::string_view a, std::string_view b) {
  Version va = TRY(Parse(a));
  Version vb = TRY(Parse(b));
  if (int c = CompareNumbers(va.major, vb.major)) return c;
  if (int c = CompareNumbers(va.minor, vb.minor)) return c;
  if (int c = CompareNumbers(va.patch, vb.patch)) return c;
  return ComparePrerelease(va.prerelease, vb.prerelease);
}

}  // namespace semver
