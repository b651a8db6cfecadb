// Any bytes as "state.json": parsed or refused (and then set aside by the
// store), never a crash; what parses writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "productcatalog/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = productcatalog::parseState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (state) {
    auto again = productcatalog::parseState(productcatalog::encodeState(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
