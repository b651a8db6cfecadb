// The PowerShell stand-in's way in for the test machine's build: a platform
// whose "RunAs" asks a stand-in of the elevation prompt instead of pkexec.
// The program that ships has LinuxPlatform alone.
//
//   powershellstandin::Run(args, powershellstandin::testing::LinuxPlatformForTests(platform::testing::PromptStandIn()));
#pragma once

#include <filesystem>

#include "powershellstandin/powershellstandin.h"

namespace powershellstandin::testing {

// LinuxPlatform, "RunAs" asking promptStandIn, also as root (pkexec, as
// LinuxPlatform does, when empty).
Platform LinuxPlatformForTests(std::filesystem::path promptStandIn);

}  // namespace powershellstandin::testing
