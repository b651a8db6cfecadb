/*
 * Hands a run to detail::RunProcessWith with its arguments unchanged; ProcessTestOptions is an
 * alias of detail::RunSeam, so the test-only options need no conversion here.
 */
#include "platform/testing/process_seam.h"

namespace platform::testing {

errors::Result<ProcessResult> RunProcessForTests(const context::Context& ctx, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const ProcessOptions& options,
                                                 const ProcessTestOptions& test) {
  return detail::RunProcessWith(ctx, program, args, options, test);
}

}  // namespace platform::testing
