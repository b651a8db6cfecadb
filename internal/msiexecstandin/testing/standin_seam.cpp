#include "msiexecstandin/testing/standin_seam.h"

#include <utility>

#include "msiexecstandin/standin_run.h"

namespace msiexecstandin::testing {

int RunForTests(const std::vector<std::string>& args, const Platform& platform, const StepHook& reached) {
  return detail::RunWith(args, platform, reached);
}

Platform LinuxPlatformForTests(std::filesystem::path self, std::filesystem::path promptStandIn) {
  if (promptStandIn.empty()) return LinuxPlatform(std::move(self));
  return detail::LinuxPlatformAsking(std::move(self), std::move(promptStandIn));
}

}  // namespace msiexecstandin::testing
