// Whether a node and this program may work together: the control API
// version and the lowest program version the node accepts.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "nodeclient/detail.h"

namespace nodeclient::detail {

namespace {

// The two numbers decide and kMinAPIVersion only appears in the message, so all three have to
// change together.
constexpr std::uint64_t kMinMajor = 1;
constexpr std::uint64_t kMinMinor = 0;
constexpr std::string_view kMinAPIVersion = "1.0";

const RE2& apiVersionPattern() {
  // Leading zeros are refused, so each version has one spelling: "1.0" matches, "1.00" and "01.0"
  // do not.
  static const RE2 pattern(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  return pattern;
}

// Groups are major, minor, patch, prerelease and build. A leading "v" is accepted although SemVer
// itself has none.
const RE2& semverPattern() {
  static const RE2 pattern(
      R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return pattern;
}

// Callers pass digits already matched by a pattern, so what can still fail is the range:
// 18446744073709551616 is one too many for 64 bits.
errors::Result<std::uint64_t> parseUint(const std::string& digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("strconv.ParseUint: parsing %q: value out of range", digits);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("strconv.ParseUint: parsing %q: invalid syntax", digits);
  }
  return value;
}

bool isNumeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Negative, zero or positive as a ranks below, equal to or above b.
int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An empty list means a release, which ranks above its own prereleases: 1.0.0 is above
  // 1.0.0-rc.1.
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const std::string& x = a[i];
    const std::string& y = b[i];
    if (x == y) continue;
    bool xn = isNumeric(x);
    bool yn = isNumeric(y);
    if (xn && yn) {
      // parseVersion refuses leading zeros, so the longer number is the larger: "9" is below "10".
      // Comparing text also means that no length can overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-rc.
    if (xn) return -1;
    if (yn) return 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal here, and the shorter list ranks lower: rc is below rc.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

errors::Result<std::pair<std::uint64_t, std::uint64_t>> parseAPIVersion(std::string_view text) {
  std::string major;
  std::string minor;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), apiVersionPattern(), &major, &minor)) {
    return errors::Errorf("invalid control API version %q", text);
  }
  auto maj = parseUint(major);
  if (!maj) return errors::Errorf("invalid control API major in %q: %w", text, maj.error());
  auto min = parseUint(minor);
  if (!min) return errors::Errorf("invalid control API minor in %q: %w", text, min.error());
  return std::pair{*maj, *min};
}

}  // namespace

// Accepts the text only as a whole. Build metadata is matched but not stored, so versions that
// differ only there compare as equal.
errors::Result<Version> parseVersion(std::string_view text) {
  std::string major, minor, patch, pre, build;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), semverPattern(), &major, &minor, &patch, &pre,
                      &build)) {
    return errors::Errorf("nodeclient: %q is not a valid SemVer 2.0 version", text);
  }
  Version v;
  for (auto [digits, out] : {std::pair{&major, &v.major}, {&minor, &v.minor}, {&patch, &v.patch}}) {
    auto n = parseUint(*digits);
    if (!n) return errors::Errorf("nodeclient: %q has an invalid numeric component: %w", text, n.error());
    *out = *n;
  }
  if (!pre.empty()) {
    std::string_view rest(pre);
    while (true) {
      auto dot = rest.find('.');
      std::string_view id = rest.substr(0, dot);
      // The pattern lets this through, so it is checked here: "01" is refused, "0" and "0a" are
      // fine. The length rule in comparePrerelease depends on it.
      if (id.size() >= 2 && id[0] == '0' && isNumeric(id)) {
        return errors::Errorf("nodeclient: %q has a numeric prerelease identifier with a leading zero", text);
      }
      v.prerelease.emplace_back(id);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return v;
}

// The first differing number decides; prereleases count only when all three are equal.
bool versionLess(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  return comparePrerelease(a.prerelease, b.prerelease) < 0;
}

// The API version is checked first, and every refusal carries ErrIncompatible. The node's own
// release version plays no part.
errors::Result<void> checkCompat(const StatusResponse& status, std::string_view hub_version) {
  auto api = parseAPIVersion(status.apiVersion);
  if (!api) {
    return errors::Errorf("%w: node apiVersion %q is not canonical major.minor: %v", ErrIncompatible,
                          status.apiVersion, api.error());
  }
  // There is a lower bound only: "0.9" is refused, "1.0" passes, and so does "2.0".
  if (api->first < kMinMajor || (api->first == kMinMajor && api->second < kMinMinor)) {
    return errors::Errorf("%w: node apiVersion %q is older than %q", ErrIncompatible, status.apiVersion,
                          kMinAPIVersion);
  }
  // Without a stated minimum the hub's version is not even parsed, so a build with an unusual
  // version string still works with such a node.
  if (status.minHubVersion.empty()) return errors::Ok();
  auto hub = parseVersion(hub_version);
  if (!hub) {
    return errors::Errorf("%w: release compatibility version does not parse as SemVer 2.0: %v", ErrIncompatible,
                          hub.error());
  }
  auto wanted = parseVersion(status.minHubVersion);
  if (!wanted) {
    return errors::Errorf("%w: release compatibility version does not parse as SemVer 2.0: %v", ErrIncompatible,
                          wanted.error());
  }
  // The minimum itself is enough. Hub 0.39.5 against 0.40.0 fails on 39 < 40, and 0.40.0-rc.1
  // fails as well, being a prerelease of the minimum.
  if (versionLess(*hub, *wanted)) {
    return errors::Errorf("%w: this hub (%q) is older than %q", ErrIncompatible, hub_version, status.minHubVersion);
  }
  return errors::Ok();
}

}  // namespace nodeclient::detail
