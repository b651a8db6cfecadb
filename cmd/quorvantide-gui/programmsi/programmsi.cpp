/*
 * Builds a signed installer package out of executables from the build. The short form fills in
 * this build's paths and calls the long one, which signs copies of the executables in a temporary
 * folder, reads each file whole into the package description and hands that to the authority to
 * build and sign at out. The first file that cannot be signed or read ends the work with its
 * error, before a package is built.
 */
#include "programmsi/programmsi.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"

namespace programmsi {

namespace {

namespace fs = std::filesystem;

errors::Result<std::string> ReadWhole(const fs::path& path) {
  auto bytes = platform::testing::ReadWholeFile(path);
  if (!bytes) return errors::Errorf("programmsi: cannot read %s", path.string());
  return std::move(*bytes);
}

}  // namespace

ProgramFiles BuiltProgramFiles() {
  return ProgramFiles{.start = QV_PROGRAM_START, .updater = QV_PROGRAM_UPDATER, .window = QV_PROGRAM_WINDOW,
                      .windowModule = QV_PROGRAM_WINDOW_MODULE};
}

errors::Result<fs::path> BuildSignedProgramPackage(msifixture::Authority& authority, const std::string& version,
                                                   const fs::path& out) {
  return BuildSignedProgramPackage(authority, version, out, BuiltProgramFiles());
}

errors::Result<fs::path> BuildSignedProgramPackage(msifixture::Authority& authority, const std::string& version,
                                                   const fs::path& out, const ProgramFiles& programs) {
  platform::testing::TempDir signing;
  struct Shipped {
    fs::path built;
    std::string path;
    bool beside;  // under Ostrevale rather than its product folder
    bool sign;
  };
  const std::vector<Shipped> shipped = {
      {programs.start, "Quorvantide.exe", false, true},
      {programs.updater, "quorvantide-updater.exe", false, true},
      {programs.window, "libexec/quorvantide-window", true, true},
      {programs.windowModule, "lib/" + programs.windowModule.filename().string(), true, false},
  };
  msifixture::Package package{.ProductName = "Quorvantide", .Version = version, .UpgradeCode = kUpgradeCode,
                              .UpgradeRows = {kUpgradeCode}, .Files = {}};
  int index = 0;
  for (const auto& s : shipped) {
    fs::path file = s.built;
    if (s.sign) {
      // Signed copies are named by number, 1 for the start-up program to 3 for the window, so a
      // shipped path with a folder in it needs none here. The module skips this and is read from
      // where it was built.
      file = signing / std::to_string(++index);
      TRY(authority.SignExecutable(s.built, file));
    }
    auto& into = s.beside ? package.MakerFiles : package.Files;
    into.push_back({s.path, TRY(ReadWhole(file))});
  }
  return authority.BuildSigned(package, out);
}

}  // namespace programmsi
