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

}  // namespace programmsi
