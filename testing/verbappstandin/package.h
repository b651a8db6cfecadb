// The stand-in apps as the maker ships them: the built program under the
// app's executable name, carrying the maker's appended executable
// signature, in a real Windows Installer package (wixl) signed with
// osslsigncode by a test authority, which the msiexec stand-in lays out at
// the descriptor's entry point below Program Files. Tests of the proof get
// executables signed wrongly the same way: unsigned, by another publisher
// or authority, or changed after signing.
//
//   auto msi = TRY(verbappstandin::BuildSignedPackage(*authority, "saxel", dir / "saxel.msi"));
//   // msiexec /i msi  ->  <Program Files>/Ostrevale/Saxel/saxel.exe
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msifixture/msifixture.h"
#include "seam/errors/errors.h"
#include "verbappstandin/fixture.h"

namespace verbappstandin {

// The built stand-in of app ("saxel", "corvinel") under its executable's
// name, in a folder of its own in the build.
errors::Result<std::filesystem::path> BuiltProgram(std::string_view app);

// The app's entry point relative to Program Files, "/"-separated
// ("Ostrevale/Saxel/saxel.exe").
errors::Result<std::filesystem::path> EntryPointBelowProgramFiles(std::string_view app);

struct ExecutableSigning {
  // nullopt ships the executable unsigned.
  std::optional<msifixture::SignOptions> sign = msifixture::SignOptions{};
  // Changes one byte of the signed content afterwards (one the program
  // loader ignores, so the file still runs).
  bool changeAfterSigning = false;
};

// Writes at out the program signed as signing says.
errors::Result<void> SignProgram(msifixture::Authority& authority, const std::filesystem::path& program,
                                 const std::filesystem::path& out, const ExecutableSigning& signing = {});

// A copy of the built program under its executable name in folder, as
// built (unsigned): for runs that do not prove the file.
errors::Result<std::filesystem::path> CopyProgram(std::string_view app, const std::filesystem::path& folder);

// The program signed as signing says at the app's entry point below
// programFiles (folders made as needed), as an install would leave it but
// without a package.
errors::Result<std::filesystem::path> PlaceSignedProgram(msifixture::Authority& authority, std::string_view app,
                                                         const std::filesystem::path& programFiles,
                                                         const ExecutableSigning& signing = {});

struct PackageOptions {
  std::string version = "1.0.0";
  // Laid down beside the executable when given.
  std::optional<Fixture> fixture = std::nullopt;
  // The package's own signature.
  msifixture::SignOptions sign = {};
  ExecutableSigning executable = {};
  // More files beside the executable (a benchmark's bulk).
  std::vector<msifixture::File> extraFiles = {};
};

// Builds the app's package at out, with the descriptor's product name,
// manufacturer and upgrade code, signed as options.sign says.
errors::Result<std::filesystem::path> BuildSignedPackage(msifixture::Authority& authority, std::string_view app,
                                                         const std::filesystem::path& out,
                                                         const PackageOptions& options = {});

}  // namespace verbappstandin
