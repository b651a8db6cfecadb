/*
 * Hands the path on by move to the detail function, which builds the platform that is returned.
 */
#include "powershellstandin/testing/standin_seam.h"

#include <utility>

#include "powershellstandin/standin_asking.h"

namespace powershellstandin::testing {

Platform LinuxPlatformForTests(std::filesystem::path promptStandIn) {
  return detail::LinuxPlatformAsking(std::move(promptStandIn));
}

}  // namespace powershellstandin::testing
