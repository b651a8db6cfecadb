// The program's own release channel "quorvantide-production" on the test
// release server: a publication whose manifests have the form the
// self-update reads (compatibility rules, release notes, source commit,
// package size, one bundle artifact), each package signed over its 32-byte
// SHA-256 digest as the program proves it.
//
//   auto pub = releaseserver::ProgramPublication(key, 3, {{.version = "1.5.0", .package = bytes}});
//   auto published = TRY(server->Publish(pub));
//
// The package bytes are what the test puts there; real signed MSI packages
// of the program come from ProgramPackage (programpackage.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "releaseserver/releaseserver.h"

namespace releaseserver {

inline constexpr std::string_view kProgramChannel = "quorvantide-production";

struct ProgramCompatibility {
  std::string variant;  // empty: left out
  std::string min_version = "10.0.17763";
  std::string max_version;  // empty: left out
};

struct ProgramRelease {
  std::string version;
  std::string os = "windows";
  std::string arch = "amd64";
  std::vector<ProgramCompatibility> compatibility = {ProgramCompatibility{}};
  // Empty: "https://www.ostrevale.com/quorvantide/releases/<version>".
  std::string release_notes_url;
  std::string source_commit = "0123456789abcdef0123456789abcdef01234567";
  std::string published_at = "2026-01-02T03:04:05Z";
  std::string package;  // the package bytes
};

// A publication of the program's channel at generation, signed by signer;
// its edit_manifest writes the program's manifest form, and a test may
// wrap it to edit that form further.
Publication ProgramPublication(const SigningKey& signer, std::int64_t generation,
                               const std::vector<ProgramRelease>& releases);

}  // namespace releaseserver
