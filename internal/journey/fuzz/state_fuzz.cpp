// Any bytes as "onboarding.json": a record or ErrCorruptState, never a
// crash; what parses writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "journey/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = journey::parseState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (state) {
    auto again = journey::parseState(journey::encodeState(*state));
    if (!again || !(*again == *state)) std::abort();
  } else if (!(state.error() == journey::ErrCorruptState)) {
    std::abort();
  }
  return 0;
}
