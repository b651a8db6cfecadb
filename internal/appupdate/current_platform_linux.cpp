// The running system as the program's releases name it. Linux has no
// Windows version to report, so the build fixes the one this build speaks
// as (QV_WINDOWS_VERSION).
#include "appupdate/release.h"
#include "buildinfo/buildinfo.h"

namespace appupdate {

Platform CurrentPlatform() {
  return Platform{"windows", "amd64", "workstation", std::string(buildinfo::WindowsVersion)};
}

}  // namespace appupdate
