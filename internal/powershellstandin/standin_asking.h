// The stand-in's Linux platform with what only a test machine's build hands
// it: an elevation prompt other than pkexec. LinuxPlatform is this with
// none; the test machine reaches it through
// powershellstandin/testing/standin_seam.h.
#pragma once

#include <filesystem>

#include "powershellstandin/powershellstandin.h"

namespace powershellstandin::detail {

// LinuxPlatform, "RunAs" asking promptStandIn when given, also as root, as
// Windows asks an administrator for consent too (pkexec, which root is not
// asked, when empty). A stand-in can only stand in for the caller's own
// elevation, never grant one.
Platform LinuxPlatformAsking(std::filesystem::path promptStandIn);

}  // namespace powershellstandin::detail
