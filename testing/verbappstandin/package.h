// The stand-in apps as the maker ships them: the built program under the
// app's executable name, in a real Windows Installer package (wixl) signed
// with osslsigncode by a test authority, which the msiexec stand-in lays
// out at the descriptor's entry point below Program Files.
//
//   auto msi = TRY(verbappstandin::BuildSignedPackage(*authority, "saxel", dir / "saxel.msi"));
//   // msiexec /i msi  ->  <Program Files>/Ostrevale/Saxel/saxel.exe
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The executable's bytes as the package carries them. Every executable of
// the maker is to be signed; this is the one place where that happens.
errors::Result<std::string> ShippedExecutable(msifixture::Authority& authority, const std::filesystem::path& program,
                                              const msifixture::SignOptions& options);

struct PackageOptions {
  std::string version = "1.0.0";
  // Laid down beside the executable when given.
  std::optional<Fixture> fixture = std::nullopt;
  msifixture::SignOptions sign = {};
};

// Builds the app's package at out, with the descriptor's product name,
// manufacturer and upgrade code, signed as options.sign says.
errors::Result<std::filesystem::path> BuildSignedPackage(msifixture::Authority& authority, std::string_view app,
                                                         const std::filesystem::path& out,
                                                         const PackageOptions& options = {});

}  // namespace verbappstandin
