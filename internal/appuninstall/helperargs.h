// The removal request and how it crosses into the elevated helper.
//
// The helper's command line is the program's own executable, the mode word
// "__privileged-uninstall-app-v1" and the helper arguments:
//   - without purge: the app id alone;
//   - with purge: the app id, "purge", then one argument per protected key
//     of the descriptor, in its order: the protected location's UTF-8 bytes
//     as lower-case hexadecimal, two digits a byte ("C:\" is "433a5c").
// Hexadecimal keeps any byte of a reported path from meeting a quoting or
// argument rule on its way. The helper's exit code answers: 0 success, 91
// purge refused, 1223 authorization canceled, 1 any other failure.
//
//   auto args = TRY(appuninstall::HelperArgs(desc, request));
//   auto [parsed, req] = TRY(appuninstall::ParseHelperArgs(args, lookup));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "appuninstall/errors.h"
#include "seam/errors/errors.h"

namespace appuninstall {

inline constexpr std::string_view kHelperMode = "__privileged-uninstall-app-v1";
inline constexpr std::string_view kPurgeWord = "purge";
// The longest hexadecimal argument of one protected location, in digits.
inline constexpr std::size_t maxProtectedHex = 2048;
inline constexpr std::string_view protectedHexPattern = "^(?:[0-9a-f]{2})+$";

struct Request {
  // Remove the app's data folders too.
  bool Purge = false;
  // One absolute path per protected key of the descriptor, in its order;
  // empty unless Purge.
  std::vector<std::string> Protected;
  friend bool operator==(const Request&, const Request&) = default;
};

// The compiled descriptor of an app id, for the helper.
using HelperLookup = std::function<errors::Result<appdescriptor::Descriptor>(std::string_view appID)>;

// A copy of the descriptor's protected keys.
std::vector<std::string> ProtectedKeys(const appdescriptor::Descriptor& desc);

// The protected locations from the status extras the app reported, in key
// order; nothing is read without purge. A key missing or not an absolute
// path gives an error carrying ErrPurgeProtected.
errors::Result<std::vector<std::string>> ProtectedFromStatus(const appdescriptor::Descriptor& desc,
                                                             const std::map<std::string, std::string>& extras,
                                                             bool purge);

// The helper arguments after the mode word.
errors::Result<std::vector<std::string>> HelperArgs(const appdescriptor::Descriptor& desc, const Request& request);

// The reverse of HelperArgs, for the helper: the descriptor that lookup
// gives for the app id, and the request. No failure here carries
// ErrPurgeProtected: a malformed command line is not a refused purge.
errors::Result<std::pair<appdescriptor::Descriptor, Request>> ParseHelperArgs(const std::vector<std::string>& args,
                                                                               const HelperLookup& lookup);

}  // namespace appuninstall
