// The msiexec stand-in's way in for tests and the test machine's build: a
// run told of each step of its change (change.h names them), where a test
// stops the change, and a platform whose unelevated call asks a stand-in
// of the elevation prompt instead of pkexec. The program that ships has
// Run and LinuxPlatform alone.
//
//   auto platform = msiexecstandin::testing::LinuxPlatformForTests(self, platform::testing::PromptStandIn());
//   msiexecstandin::testing::RunForTests(args, platform, [](std::string_view step) { ... });
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "msiexecstandin/change.h"
#include "msiexecstandin/msiexecstandin.h"

namespace msiexecstandin::testing {

using StepHook = detail::StepHook;

// Run, reached called after each step of the change.
int RunForTests(const std::vector<std::string>& args, const Platform& platform, const StepHook& reached);

// LinuxPlatform, an unelevated call running self again through
// promptStandIn (pkexec when empty).
Platform LinuxPlatformForTests(std::filesystem::path self, std::filesystem::path promptStandIn);

}  // namespace msiexecstandin::testing
