// The test machine's installed program (--installed-program): this build's
// program installed from its signed MSI on the machine the process runs
// on, its own release channel, and the construction's self-update running
// as that installed program. Builds without the program to install refuse.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "seam/errors/errors.h"
#include "service_construction.h"

namespace pagehost {

class InstalledProgram {
 public:
  virtual ~InstalledProgram() = default;
  // The answer to a command of the installed program, or nullopt when the
  // line is none of its commands.
  virtual std::optional<std::string> Answer(const std::string& line) = 0;
};

// Installs the program on the machine, keeping what it needs in folder,
// and points construction's self-update at it.
errors::Result<std::unique_ptr<InstalledProgram>> InstallProgram(const std::filesystem::path& folder,
                                                                 quorvantide::ConstructionOptions& construction);

}  // namespace pagehost
