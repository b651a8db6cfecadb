// The build-flavour flag: "--build-flavor" as the only argument prints the
// flavour fixed into the binary and ends the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

// The marker a release tool can find in the binary.
inline constexpr std::string_view kBuildFlavorMarker = "quorvantide-build-flavor=production;";

// The marker without its "quorvantide-build-flavor=" prefix and final ";".
std::string_view BuildFlavor();

// Writes the flavour and a line feed when args is exactly {"--build-flavor"}
// and answers true; otherwise writes nothing and answers false.
using OutputStream = std::function<void(std::string_view)>;
bool runBuildFlavorFlag(const std::vector<std::string>& args, const OutputStream& out);

}  // namespace gui
