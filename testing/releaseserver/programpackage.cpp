/*
 * Builds a small signed installer package whose one file is a shell script that prints its
 * version, for tests that need real package bytes but not the real program.
 */
#include "releaseserver/programpackage.h"
#include "platform/testing/wholefile.h"

#include <fstream>
#include <iterator>

namespace releaseserver {

errors::Result<std::string> ProgramPackage(msifixture::Authority& authority, const std::filesystem::path& dir,
                                           const std::string& version, const std::string& filler) {
  msifixture::Package package;
  package.ProductName = "Quorvantide";
  package.Manufacturer = "Ostrevale";
  package.Version = version;
  package.UpgradeCode = "{8C1F4B2E-6D3A-4E97-A5B0-3F7D2C9E1A64}";
  package.Files = {{"quorvantide.exe", "#!/bin/sh\necho quorvantide " + version + "\n" + filler}};
  // The name holds the version alone, so packages of one version with different fillers share this
  // path in dir.
  const auto out = dir / ("quorvantide-" + version + ".msi");
  TRY(authority.BuildSigned(package, out));
  auto bytes = platform::testing::ReadWholeFile(out);
  if (!bytes) return errors::Errorf("releaseserver: read %s", out.string());
  return std::move(*bytes);
}

}  // namespace releaseserver
