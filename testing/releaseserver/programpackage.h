// The program's own release packages for tests: real Windows Installer
// packages of Quorvantide, built with wixl and signed with osslsigncode by
// a test authority (msifixture).
//
//   auto msi = TRY(releaseserver::ProgramPackage(*authority, dir, "1.5.0"));
#pragma once

#include <filesystem>
#include <string>

#include "msifixture/msifixture.h"
#include "releaseserver/releaseserver.h"

namespace releaseserver {

// The bytes of a signed MSI of the program at version, built in dir; the
// program file holds filler (extra bytes make a package of some size).
errors::Result<std::string> ProgramPackage(msifixture::Authority& authority, const std::filesystem::path& dir,
                                           const std::string& version, const std::string& filler = {});

}  // namespace releaseserver
