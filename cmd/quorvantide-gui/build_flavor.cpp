/*
 * Cuts the flavour out of the marker, so "quorvantide-build-flavor=production;" gives
 * "production", and prints it on request; the view points into the constant marker, so nothing is
 * copied.
 */
#include "build_flavor.h"

namespace gui {

std::string_view BuildFlavor() {
  constexpr std::string_view prefix = "quorvantide-build-flavor=";
  std::string_view flavor = kBuildFlavorMarker;
  if (flavor.starts_with(prefix)) flavor.remove_prefix(prefix.size());
  if (flavor.ends_with(';')) flavor.remove_suffix(1);
  return flavor;
}

bool runBuildFlavorFlag(const std::vector<std::string>& args, const OutputStream& out) {
  if (args.size() != 1 || args[0] != "--build-flavor") return false;
  out(std::string(BuildFlavor()) + "\n");
  return true;
}

}  // namespace gui
