// The process runner's way in for test harnesses: a run with the options
// that only a harness hands its child (a script held by a descriptor, the
// caller's own streams, a session of its own, the child's id once it runs).
// The test machine's elevation prompt and the runner's own tests use it;
// the program's code has ProcessOptions alone.
//
//   platform::testing::RunProcessForTests(ctx, "/bin/sh", {"-c", "..."},
//                                         {.capture = platform::ProcessOptions::Capture::kNothing},
//                                         {.standardStreams = std::array{in, out, out}, .newSession = true});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/process.h"
#include "platform/process_run.h"
#include "seam/errors/errors.h"

namespace platform::testing {

// What each option does: platform/process_run.h.
using ProcessTestOptions = detail::RunSeam;

// RunProcess with the test-only options on top of options.
errors::Result<ProcessResult> RunProcessForTests(const context::Context& ctx, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, const ProcessOptions& options,
                                                 const ProcessTestOptions& test);

}  // namespace platform::testing
