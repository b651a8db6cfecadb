/*
 * Turns the program built for an app into what a user's machine would have: a runnable copy, a
 * signed executable at the app's entry point, or a signed package holding that executable. The
 * app's descriptor supplies the entry point and the product's names, so a placed program and an
 * installed one end up at the same path. BuildSignedPackage signs twice, the executable first and
 * then the package around it, by way of two intermediate files beside the output.
 */
#include "verbappstandin/package.h"

#include <fcntl.h>

#include "appdescriptor/appdescriptor.h"
#include "platform/files.h"

namespace verbappstandin {

namespace {

namespace fs = std::filesystem;

// An unknown id and an app of another lifecycle kind give the same error, so callers can rely on a
// descriptor whose app answers verbs.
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

errors::Result<void> MakeRunnable(const fs::path& path) {
  std::error_code ec;
  // Sets the mode to 0755 exactly: fs::permissions replaces the old bits unless told to add or
  // remove.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) return errors::Errorf("verbappstandin: chmod %s: %s", path.string(), ec.message());
  return errors::Ok();
}

// A copy, never a link: an entry point must be a regular file.
errors::Result<void> CopyRunnable(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return errors::Errorf("verbappstandin: copy %s: %s", from.string(), ec.message());
  return MakeRunnable(to);
}

}  // namespace

errors::Result<fs::path> EntryPointBelowProgramFiles(std::string_view app) {
  auto d = TRY(VerbApp(app));
  fs::path relative;
  std::string_view rest = d.Windows.EntryPoint;
  // The descriptor separates with backslashes, which are ordinary characters in a POSIX path, so
  // the parts are joined one by one. For a\b.exe the first cut is at 1 and adds a; then no
  // backslash is found, b.exe is added whole and rest becomes empty, which ends the loop.
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    relative /= std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return relative;
}

errors::Result<fs::path> BuiltProgram(std::string_view app) {
  auto relative = TRY(EntryPointBelowProgramFiles(app));
  // Only the file name counts here, as the built programs lie side by side in one folder.
  return fs::path(QV_VERBAPP_STANDINS) / relative.filename();
}

errors::Result<void> SignProgram(msifixture::Authority& authority, const fs::path& program, const fs::path& out,
                                 const ExecutableSigning& signing) {
  if (signing.sign) {
    TRY(authority.SignExecutable(program, out, *signing.sign));
  } else {
    TRY(CopyRunnable(program, out));
  }
  if (signing.changeAfterSigning) {
    // EI_PAD of the ELF identification: reserved, never read by the loader.
    constexpr std::size_t kElfPadding = 9;
    auto bytes = TRY(ReadWhole(out));
    if (bytes.size() <= kElfPadding) return errors::Errorf("verbappstandin: %s is no program", program.string());
    // XOR with a nonzero value changes the byte whatever it held, 0x00 becoming 0x5a, so the file
    // no longer matches its signature but still runs.
    bytes[kElfPadding] = static_cast<char>(bytes[kElfPadding] ^ 0x5a);
    // O_TRUNC empties the file on opening, so the bytes must have been read before this.
    auto fd = TRY(platform::OpenNoFollow(out, O_WRONLY | O_TRUNC));
    TRY(platform::WriteAll(fd.get(), bytes));
  }
  // Done for both branches, so the mode does not depend on how SignExecutable creates its output.
  return MakeRunnable(out);
}

errors::Result<fs::path> CopyProgram(std::string_view app, const fs::path& folder) {
  auto built = TRY(BuiltProgram(app));
  const fs::path exe = folder / built.filename();
  TRY(CopyRunnable(built, exe));
  return exe;
}

errors::Result<fs::path> PlaceSignedProgram(msifixture::Authority& authority, std::string_view app,
                                            const fs::path& programFiles, const ExecutableSigning& signing) {
  auto relative = TRY(EntryPointBelowProgramFiles(app));
  const fs::path exe = programFiles / relative;
  std::error_code ec;
  fs::create_directories(exe.parent_path(), ec);
  if (ec) return errors::Errorf("verbappstandin: make %s: %s", exe.parent_path().string(), ec.message());
  TRY(SignProgram(authority, TRY(BuiltProgram(app)), exe, signing));
  return exe;
}

errors::Result<fs::path> BuildSignedPackage(msifixture::Authority& authority, std::string_view app, const fs::path& out,
                                            const PackageOptions& options) {
  auto d = TRY(VerbApp(app));
  auto relative = TRY(EntryPointBelowProgramFiles(app));
  // The package lays its files out below <Manufacturer>/<ProductName>.
  const fs::path product_folder = fs::path(d.Windows.MSIManufacturer) / d.Windows.MSIProductName;
  // The executable must lie directly in the product folder: Maker\Product\app.exe fits,
  // Maker\Product\bin\app.exe does not, since the package would install it elsewhere than the
  // entry point says.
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
  // Named after the output, as in saxel.msi.exe and saxel.msi.unsigned, so packages built in one
  // folder keep their intermediate files apart.
  const fs::path signed_exe = out.string() + ".exe";
  const fs::path unsigned_ = out.string() + ".unsigned";
  std::error_code ec;
  fs::remove(unsigned_, ec);
  TRY(SignProgram(authority, program, signed_exe, options.executable));
  // The result is kept without TRY so that the signed executable is removed even when reading it
  // failed.
  auto exe_bytes = ReadWhole(signed_exe);
  fs::remove(signed_exe, ec);
  if (!exe_bytes) return exe_bytes.error();
  package.Files = {{relative.filename().string(), std::move(*exe_bytes)}};
  if (options.fixture) package.Files.push_back({std::string(kFixtureFile), ToJSON(*options.fixture).dump(2) + "\n"});
  package.Files.insert(package.Files.end(), options.extraFiles.begin(), options.extraFiles.end());
  TRY(authority.Build(package, unsigned_));
  // Held back like the read above: the unsigned package is removed before a signing error is
  // returned.
  auto signed_ = authority.Sign(unsigned_, out, options.sign);
  fs::remove(unsigned_, ec);
  if (!signed_) return signed_.error();
  return out;
}

}  // namespace verbappstandin
