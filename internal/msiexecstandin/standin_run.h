// The stand-in's run and its Linux platform with what only a test hands
// them: a hook after each step of a change, an elevation prompt other than
// pkexec. Run and LinuxPlatform are these with neither; tests reach them
// through msiexecstandin/testing/standin_seam.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "msiexecstandin/change.h"
#include "msiexecstandin/msiexecstandin.h"

namespace msiexecstandin::detail {

// Run, reached told of each step of the change when given.
int RunWith(const std::vector<std::string>& args, const Platform& platform, const StepHook& reached);

// LinuxPlatform, an unelevated call running self again through prompt. A
// stand-in of the prompt can only stand in for the caller's own
// elevation, never grant one.
Platform LinuxPlatformAsking(std::filesystem::path self, std::filesystem::path prompt);

}  // namespace msiexecstandin::detail
