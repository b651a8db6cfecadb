// The verifier's pin for a test's own verifier: the regular file at a path
// held and rechecked as a proven entry point is, with no resolution and no
// signature check, which the test's verifier stands in for. The program's
// code has NewWindowsVerifier alone.
//
//   if (check) TRY(check(ctx));
//   return entrypoint::testing::PinUnproven(target.EntryPoint);
#pragma once

#include <filesystem>
#include <memory>

#include "entrypoint/entrypoint.h"
#include "seam/errors/errors.h"

namespace entrypoint::testing {

// A pin on the regular file at path (a link there is none), as the verifier
// gives for a proven one.
errors::Result<std::unique_ptr<Pin>> PinUnproven(const std::filesystem::path& path);

}  // namespace entrypoint::testing
