// Any bytes as a facts body: decoded or refused, never a crash; what
// decodes writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodeclient/detail.h"
#include "nodeclient/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto facts = nodeclient::detail::decodeFacts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!facts) return 0;
  auto again = nodeclient::detail::decodeFacts(nodeclient::fuzz::FactsJSON(*facts).dump());
  if (!again || !(*again == *facts)) std::abort();
  return 0;
}
