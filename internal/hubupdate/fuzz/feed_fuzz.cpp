// Fuzzes the feed reader: schema, decoding and the rules beyond it, and
// checks the guarantee Load gives: every app's latest names a release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "seam/catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto feed = catalog::Load(bytes);
  if (!feed) return 0;
  for (const auto& app : feed->Apps) {
    bool found = false;
    for (const auto& r : app.Versions) {
      if (r.Version == app.Latest && feed->Resolve(app.AppID, r.OS, r.Arch, "")) found = true;
    }
    if (!found) __builtin_trap();
  }
  return 0;
}
