#include <cstdlib>

#include "config/builtin.h"

namespace gui {

namespace {

// The variable's value without surrounding white space; unset when empty.
std::optional<std::string> TrimmedEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = raw;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  auto last = v.find_last_not_of(kSpace);
  return std::string(v.substr(first, last - first + 1));
}

}  // namespace

std::string catalogBaseURL() {
  return TrimmedEnv("CATALOG_BASE_URL").value_or(std::string(builtinReleaseServerBaseURL));
}

std::string catalogChannel() { return TrimmedEnv("CATALOG_CHANNEL").value_or("production"); }

}  // namespace gui
