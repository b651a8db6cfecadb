// Any bytes as the node's answer, delivered in pieces whose size the first
// byte chooses: a head and a body within their limits or a refusal, never
// a crash, a hang or a body over the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nodeclient/http.h"

namespace http = nodeclient::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto overflow : {http::Overflow::kRefuse, http::Overflow::kTruncate}) {
    std::size_t at = 0;
    http::ResponseReader reader([&](char* buffer, std::size_t n) -> errors::Result<std::size_t> {
      std::size_t part = std::min({n, step, bytes.size() - at});
      std::memcpy(buffer, bytes.data() + at, part);
      at += part;
      return part;
    });
    auto head = reader.ReadHead();
    if (!head) continue;
    if (head->status < 200 || head->status > 999) std::abort();
    constexpr std::size_t kLimit = 4096;
    auto body = reader.ReadBody(*head, kLimit, overflow);
    if (body && body->size() > kLimit) std::abort();
  }
  return 0;
}
