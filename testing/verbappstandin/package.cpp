#include "verbappstandin/package.h"

#include <fcntl.h>

#include "appdescriptor/appdescriptor.h"
#include "platform/files.h"

namespace verbappstandin {

namespace {

namespace fs = std::filesystem;

errors::Result<appdescriptor::Descriptor> VerbApp(std::string_view app) {
  auto d = appdescriptor::Lookup(app);
  if (!d || d->LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return errors::Errorf("verbappstandin: %q is no desktop app", app);
  }
  return *d;
}

errors::Result<std::string> ReadWhole(const fs::path& path) {
  auto fd = TRY(platform::OpenNoFollow(path));
  return platform::ReadAll(fd.get());
}

}  // namespace

errors::Result<fs::path> EntryPointBelowProgramFiles(std::string_view app) {
  auto d = TRY(VerbApp(app));
  fs::path relative;
  std::string_view rest = d.Windows.EntryPoint;
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    relative /= std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return relative;
}

errors::Result<fs::path> BuiltProgram(std::string_view app) {
  auto relative = TRY(EntryPointBelowProgramFiles(app));
  return fs::path(QV_VERBAPP_STANDINS) / relative.filename();
}

errors::Result<std::string> ShippedExecutable(msifixture::Authority& /*authority*/, const fs::path& program,
                                              const msifixture::SignOptions& /*options*/) {
  // The executable signature is not made yet: the file ships as built.
  return ReadWhole(program);
}

errors::Result<fs::path> BuildSignedPackage(msifixture::Authority& authority, std::string_view app, const fs::path& out,
                                            const PackageOptions& options) {
  auto d = TRY(VerbApp(app));
  auto relative = TRY(EntryPointBelowProgramFiles(app));
  // The package lays its files out below <Manufacturer>/<ProductName>.
  const fs::path product_folder = fs::path(d.Windows.MSIManufacturer) / d.Windows.MSIProductName;
  if (relative.parent_path() != product_folder) {
    return errors::Errorf("verbappstandin: %s's entry point %q lies outside %s", app, d.Windows.EntryPoint,
                          product_folder.string());
  }
  msifixture::Package package;
  package.ProductName = d.Windows.MSIProductName;
  package.Manufacturer = d.Windows.MSIManufacturer;
  package.UpgradeCode = d.Windows.UpgradeCode;
  package.Version = options.version;
  auto program = TRY(BuiltProgram(app));
  package.Files = {{relative.filename().string(), TRY(ShippedExecutable(authority, program, options.sign))}};
  if (options.fixture) package.Files.push_back({std::string(kFixtureFile), ToJSON(*options.fixture).dump(2) + "\n"});
  const fs::path unsigned_ = out.string() + ".unsigned";
  std::error_code ec;
  fs::remove(unsigned_, ec);
  TRY(authority.Build(package, unsigned_));
  auto signed_ = authority.Sign(unsigned_, out, options.sign);
  fs::remove(unsigned_, ec);
  if (!signed_) return signed_.error();
  return out;
}

}  // namespace verbappstandin
