/*
 * Negotiates the contract version. Both texts are split at their first point and parsed into
 * 64-bit numbers; the majors must then be equal, and the smaller minor is the answer.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "seam/contract/contract.h"

namespace seam::contract {

namespace {

struct ContractVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
};

errors::Error BadVersion(std::string_view text) { return errors::Errorf("bad contract version %q", text); }

// A decimal integer with an optional leading plus sign.
errors::Result<std::int64_t> ParsePart(std::string_view part) {
  std::string_view digits = part;
  // Only one sign is dropped, so "++1" fails the digit check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  // Checked first because from_chars would accept a minus sign and would stop quietly at a stray
  // character. An empty part, as in "1.", fails here too.
  bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return errors::Errorf("parse %q: invalid syntax", part);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return errors::Errorf("parse %q: value out of range", part);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("parse %q: invalid syntax", part);
  }
  return value;
}

errors::Result<ContractVersion> ParseVersion(std::string_view text) {
  auto point = text.find('.');
  if (point == std::string_view::npos) return BadVersion(text);
  std::string_view major = text.substr(0, point);
  // Holds everything after the first point: "1.2.3" gives "2.3", which ParsePart refuses.
  std::string_view minor = text.substr(point + 1);
  // A negative part is no version at all, not a very old one.
  if (major.starts_with('-') || minor.starts_with('-')) return BadVersion(text);
  ContractVersion v;
  v.major = TRY(ParsePart(major));
  v.minor = TRY(ParsePart(minor));
  return v;
}

}  // namespace

errors::Result<std::string> Negotiate(std::string_view hub, std::string_view app) {
  auto h = TRY(ParseVersion(hub));
  auto a = TRY(ParseVersion(app));
  if (h.major != a.major) {
    return errors::Errorf("contract major mismatch: hub %d != bundle %d", h.major, a.major);
  }
  // Compared as numbers, so 1.10 and 1.9 give "1.9".
  return errors::Sprintf("%d.%d", h.major, std::min(h.minor, a.minor));
}

}  // namespace seam::contract
