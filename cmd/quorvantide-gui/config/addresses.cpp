#include <cstdlib>

#include "config/builtin.h"
#include "seam/strictjson/utf8.h"

namespace gui {

namespace {

// The variable's value without surrounding Unicode white space; unset when
// nothing else is left.
std::optional<std::string> TrimmedEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = seam::strictjson::utf8::TrimSpace(raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string catalogBaseURL() {
  return TrimmedEnv("CATALOG_BASE_URL").value_or(std::string(builtinReleaseServerBaseURL));
}

std::string catalogChannel() { return TrimmedEnv("CATALOG_CHANNEL").value_or("production"); }

}  // namespace gui
