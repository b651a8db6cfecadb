#include "entrypoint/testing/pin_seam.h"

namespace entrypoint {

namespace detail {
// Defined beside the verifier (verifier.cpp), declared only here and there
// so that no header of the program offers it.
errors::Result<std::unique_ptr<Pin>> PinUnproven(const std::filesystem::path& path);
}  // namespace detail

errors::Result<std::unique_ptr<Pin>> testing::PinUnproven(const std::filesystem::path& path) {
  return detail::PinUnproven(path);
}

}  // namespace entrypoint
