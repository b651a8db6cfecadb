// The program's own Windows Installer package, made from the build: the
// start-up program as "Quorvantide.exe" and the updater as
// "quorvantide-updater.exe" in "<Program Files>/Ostrevale/Quorvantide",
// and the window program (the page built into its module) in
// "<Program Files>/Ostrevale/libexec", where start-up looks for it, its
// module in "<Program Files>/Ostrevale/lib" beside it. Each executable
// carries the maker's appended signature and the package its own, by the
// authority given.
//
//   auto msi = TRY(programmsi::BuildSignedProgramPackage(*authority, "2.0.0", dir / "quorvantide.msi"));
#pragma once

#include <filesystem>
#include <string>

#include "msifixture/msifixture.h"
#include "seam/errors/errors.h"

namespace programmsi {

inline constexpr const char* kUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";

// The programs a package carries, as built.
struct ProgramFiles {
  std::filesystem::path start;
  std::filesystem::path updater;
  std::filesystem::path window;
  std::filesystem::path windowModule;
  // The program the start program execs for its other modes (the elevated
  // helpers), found beside the window program.
  std::filesystem::path appModes;
};
// This build's programs.
ProgramFiles BuiltProgramFiles();

errors::Result<std::filesystem::path> BuildSignedProgramPackage(msifixture::Authority& authority,
                                                                const std::string& version,
                                                                const std::filesystem::path& out);
// The same with other builds of the programs (a test machine's).
errors::Result<std::filesystem::path> BuildSignedProgramPackage(msifixture::Authority& authority,
                                                                const std::string& version,
                                                                const std::filesystem::path& out,
                                                                const ProgramFiles& programs);

// A test machine's build of the window module, copied to out with version
// in its version slot (testmachine_version.h): the release of that version.
// Refused (ErrNoVersionSlot) when module has not exactly one slot, or the
// version does not fit in it.
inline const errors::Error ErrNoVersionSlot = errors::New("programmsi: no version slot for the version");
errors::Result<void> WriteModuleOfVersion(const std::filesystem::path& module, const std::string& version,
                                          const std::filesystem::path& out);
// A test machine's programs of version: programs with the window module
// rewritten into folder (keeping its file name, as the package lays it).
errors::Result<ProgramFiles> ProgramsOfVersion(const ProgramFiles& programs, const std::string& version,
                                               const std::filesystem::path& folder);

}  // namespace programmsi
