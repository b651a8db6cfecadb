/*
 * Turns built binaries into the program's signed installer package, and makes a copy of a window
 * module that carries another version. The package build signs copies of the executables in a
 * temporary folder, reads each file into memory as a package entry and leaves the outer signature
 * to the authority. ProgramsOfVersion goes through WriteModuleOfVersion and returns a file set
 * that the package build takes like any other, so a release of another version needs no new
 * compile.
 */
#include "programmsi/programmsi.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/atomicwrite.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"
#include "programmsi/testmachine_version.h"

namespace programmsi {

namespace {

namespace fs = std::filesystem;

errors::Result<std::string> ReadWhole(const fs::path& path) {
  auto bytes = platform::testing::ReadWholeFile(path);
  if (!bytes) return errors::Errorf("programmsi: cannot read %s", path.string());
  return std::move(*bytes);
}

}  // namespace

errors::Result<void> WriteModuleOfVersion(const fs::path& module, const std::string& version, const fs::path& out) {
  std::string bytes = TRY(ReadWhole(module));
  const std::size_t at = bytes.find(kVersionMarker);
  // The second search starts one byte past the first hit, so it finds a further marker anywhere
  // behind it. A refusal here leaves out unwritten.
  if (at == std::string::npos || bytes.find(kVersionMarker, at + 1) != std::string::npos) {
    return errors::Errorf("%w: %s holds %s", ErrNoVersionSlot, module.string(),
                          at == std::string::npos ? "none" : "more than one");
  }
  // The version and at least one zero byte after it.
  const std::size_t room = kVersionSlotSize - kVersionMarker.size() - 1;
  // The marker takes 23 of the slot's 64 bytes and one is kept for the closing zero, so a version
  // has 1 to 40 bytes. A zero inside it would end it early, and with a slot cut off by the end of
  // the file the replace below would lengthen the module.
  if (version.empty() || version.size() > room || version.find('\0') != std::string::npos ||
      at + kVersionSlotSize > bytes.size()) {
    return errors::Errorf("%w: version %q in %d bytes", ErrNoVersionSlot, version, room);
  }
  std::string slot = version;
  // Filling all 41 bytes behind the marker wipes out a longer earlier version and leaves every
  // other offset in the module as it was: "0.2.0" becomes 5 characters and 36 zeros.
  slot.resize(room + 1, '\0');
  bytes.replace(at + kVersionMarker.size(), slot.size(), slot);
  platform::AtomicWriteOptions written;
  written.mode = 0755;
  TRY(platform::WriteFileAtomic(out, bytes, written));
  return errors::Ok();
}

errors::Result<ProgramFiles> ProgramsOfVersion(const ProgramFiles& programs, const std::string& version,
                                               const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return errors::Errorf("programmsi: cannot make %s: %s", folder.string(), ec.message());
  // The other paths still name the original files; only the module is copied.
  ProgramFiles ofVersion = programs;
  ofVersion.windowModule = folder / programs.windowModule.filename();
  TRY(WriteModuleOfVersion(programs.windowModule, version, ofVersion.windowModule));
  return ofVersion;
}

ProgramFiles BuiltProgramFiles() {
  return ProgramFiles{.start = QV_PROGRAM_START, .updater = QV_PROGRAM_UPDATER, .window = QV_PROGRAM_WINDOW,
                      .windowModule = QV_PROGRAM_WINDOW_MODULE, .appModes = QV_PROGRAM_APP_MODES};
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
      {programs.appModes, "libexec/quorvantide-app-modes", true, true},
      {programs.windowModule, "lib/" + programs.windowModule.filename().string(), true, false},
  };
  msifixture::Package package{.ProductName = "Quorvantide", .Version = version, .UpgradeCode = kUpgradeCode,
                              .UpgradeRows = {kUpgradeCode}, .Files = {}};
  int index = 0;
  for (const auto& s : shipped) {
    fs::path file = s.built;
    if (s.sign) {
      // The signed copies are named 1 to 4, so the built files stay as they are. They are read
      // back in this loop, before the temporary folder goes.
      file = signing / std::to_string(++index);
      TRY(authority.SignExecutable(s.built, file));
    }
    auto& into = s.beside ? package.MakerFiles : package.Files;
    into.push_back({s.path, TRY(ReadWhole(file))});
  }
  return authority.BuildSigned(package, out);
}

}  // namespace programmsi
