// The program's own release packages for tests: real Windows Installer
// packages of Quorvantide, built with wixl and signed with osslsigncode by
// a test authority (msifixture), and their publication on the program's
// channel with signatures over the 32-byte package digest.
//
//   auto msi = TRY(releaseserver::ProgramPackage(*authority, dir, "1.5.0"));
//   auto published = TRY(server->Publish(releaseserver::ProgramPublication(key, {{"1.5.0", msi}})));
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "msifixture/msifixture.h"
#include "releaseserver/releaseserver.h"

namespace releaseserver {

inline constexpr const char* kProgramChannel = "quorvantide-production";

// The bytes of a signed MSI of the program at version, built in dir; the
// program file holds filler (extra bytes make a package of some size).
errors::Result<std::string> ProgramPackage(msifixture::Authority& authority, const std::filesystem::path& dir,
                                           const std::string& version, const std::string& filler = {});

// A publication of the program's channel with these (version, package)
// releases, signed by key, packages signed over their digest.
Publication ProgramPublication(const SigningKey& key, std::vector<std::pair<std::string, std::string>> releases,
                               std::int64_t generation = 1);

}  // namespace releaseserver
