// The program installed from its own package on a test machine, with the
// window's self-update pointed at that installation's release channel: one
// set-up for the page's test host and the window testbed. Header-only, since
// both link the window's construction and this package must not.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "buildinfo/buildinfo.h"
#include "journey/paths.h"
#include "programmsi/installed_program.h"
#include "seam/errors/errors.h"
#include "service_construction.h"

namespace programmsi {

// With a test machine's build, the channel offers that build's releases
// (installed_program.h).
inline errors::Result<std::unique_ptr<InstalledProgram>> InstallForTheWindow(
    const std::filesystem::path& folder, quorvantide::ConstructionOptions& construction,
    const std::optional<ProgramFiles>& testMachineBuild = std::nullopt, bool realUpdater = false) {
  // The change lock the window's services take, which "change-lock" probes.
  const auto paths = TRY(journey::DefaultPaths());
  auto program = TRY(InstalledProgram::Start(folder, std::string(buildinfo::Version), paths.lock, testMachineBuild,
                                                realUpdater));
  construction.selfUpdateReleases = quorvantide::ConstructionOptions::SelfUpdateReleases{
      .baseURL = program->baseURL(),
      .keys = program->trustKeys(),
      .extraCAPEM = program->caPEM(),
      .startedExecutable = program->executable().string(),
      .elevationPrompt = program->prompt(),
  };
  return program;
}

}  // namespace programmsi
