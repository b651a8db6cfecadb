// Fuzzes the release manifest reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hubupdate/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = hubupdate::parseReleaseManifest(bytes);
  if (manifest) {
    // Every accepted artifact reference is well formed.
    for (const auto& a : manifest->artifacts) {
      if (a.role.empty() || !hubupdate::validateObjectRef(a.ref)) __builtin_trap();
    }
  }
  return 0;
}
