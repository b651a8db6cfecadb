// A build without the window program has no program to install.
#include "installed_program.h"

namespace pagehost {

errors::Result<std::unique_ptr<InstalledProgram>> InstallProgram(const std::filesystem::path&,
                                                                 quorvantide::ConstructionOptions&) {
  return errors::New("pagehost: this build has no program to install (configured without the window)");
}

}  // namespace pagehost
