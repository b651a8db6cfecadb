// Any bytes as a pointer envelope: refused or verified, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "seam/productcatalog/productcatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const seam::productcatalog::TrustedKeys keys = {
      {"product-catalog-production-v1", std::string(32, '\x07')},
      {"short", std::string(31, '\x07')},
  };
  auto pointer = seam::productcatalog::VerifySignedPointer(
      std::string_view(reinterpret_cast<const char*>(data), size), keys);
  (void)pointer;
  return 0;
}
