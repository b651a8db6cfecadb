// Which programs the machine's prompt may run as root for its desktop
// account: the machine's own, named under its root or its system folder
// (roots), where nothing on the way, as named or as the kernel resolves
// it, could have been laid by another than root.
#pragma once

#include <filesystem>
#include <vector>

namespace windowtestbed {

bool IsMachinesProgram(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& program);

}  // namespace windowtestbed
