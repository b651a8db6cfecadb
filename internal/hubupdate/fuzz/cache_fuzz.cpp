// Fuzzes the high-water cache reader, and checks that whatever it accepts
// is written back so that it reads the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hubupdate/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)hubupdate::parseCachedValidator(bytes, "production");
  hubupdate::cachedValidatorStore store;
  if (hubupdate::unmarshalNoDuplicateKeys(bytes, store) && store.channels) {
    std::string written = hubupdate::encodeCachedValidatorStore(*store.channels);
    hubupdate::cachedValidatorStore again;
    if (!hubupdate::unmarshalNoDuplicateKeys(written, again) || !again.channels ||
        *again.channels != *store.channels) {
      __builtin_trap();
    }
  }
  return 0;
}
