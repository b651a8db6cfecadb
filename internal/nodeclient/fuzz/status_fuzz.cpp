// Any bytes as a status body: decoded or refused, never a crash; what
// decodes writes back to the same record, and the compatibility check gives
// success or ErrIncompatible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodeclient/detail.h"
#include "nodeclient/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto status = nodeclient::detail::decodeStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  auto again = nodeclient::detail::decodeStatus(nodeclient::fuzz::StatusJSON(*status).dump());
  if (!again || !(*again == *status)) std::abort();
  for (std::string_view hub : {"0.39.5", "1.0.0-rc.1+b", "not-a-version"}) {
    auto compat = nodeclient::detail::checkCompat(*status, hub);
    if (!compat && !errors::Is(compat.error(), nodeclient::ErrIncompatible)) std::abort();
  }
  return 0;
}
