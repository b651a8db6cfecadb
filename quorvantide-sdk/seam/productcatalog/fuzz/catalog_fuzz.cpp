// Any bytes as a catalog document: every check runs on unauthenticated
// input before a digest is compared, so none of them may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "seam/productcatalog/productcatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto consumer = *seam::productcatalog::NewValidator({.Mode = "consumer", .ClientVersion = "0.40.0"});
  static const auto publication = *seam::productcatalog::NewValidator({.Mode = "publication", .ClientVersion = ""});
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto catalog = consumer.Load(text)) (void)seam::productcatalog::Marshal(*catalog);
  (void)publication.Load(text);
  return 0;
}
