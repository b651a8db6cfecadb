// A root program of ours in miniature, for the test of what its children
// are given: it seals its environment first, as each of them does, keeping
// two variables it names, then starts children through the runner as they
// do, which print the environment they received (/proc/self/environ, NUL
// after each entry) and their umask.
#include <cstdio>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/elevatedenvironment.h"
#include "platform/process.h"

namespace {

constexpr platform::KeptVariable kKept[] = {{"QV_SEALED_KEPT", "the test's, checked by nobody"}};
constexpr platform::KeptVariable kMore[] = {{"QV_SEALED_MORE", "the test's, checked by nobody"}};

int Print(const char* program, const std::vector<std::string>& args) {
  auto run = platform::RunProcess(context::Context::Background(), program, args,
                                  {.capture = platform::ProcessOptions::Capture::kStandardOutput});
  if (!run) {
    std::fprintf(stderr, "sealed program: %s\n", run.error().Message().c_str());
    return 2;
  }
  std::fwrite(run->output.data(), 1, run->output.size(), stdout);
  return run->exitCode == 0 ? 0 : 3;
}

}  // namespace

int main() {
  platform::SealElevatedEnvironment(kKept, kMore);
  if (int failed = Print("/bin/cat", {"/proc/self/environ"})) return failed;
  return Print("/bin/grep", {"^Umask:", "/proc/self/status"});
}
