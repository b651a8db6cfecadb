/*
 * Installs the start-up program and the app modes program on a test machine: it makes the folders
 * below Program Files level by level, setting the mode of each, and then copies both executables
 * in. The folders come first because a file copy does not make its target's folder. The first
 * failure ends the installation and leaves what was already made.
 */
#include "installed_program.h"

#include <sys/stat.h>

#include <cerrno>

#include <system_error>

#include "appupdate/installfolder.h"

namespace installmachine {
namespace {

namespace fs = std::filesystem;

// Each folder from below the machine's Program Files down to folder, made
// where missing, with the mode the helper's check asks of them.
errors::Result<void> MakeClosedFolders(const fs::path& programFiles, const fs::path& folder) {
  fs::path at = programFiles;
  for (const auto& name : folder.lexically_relative(programFiles)) {
    at /= name;
    std::error_code error;
    fs::create_directory(at, error);
    // An existing folder is no error to create_directory, so its mode is set again here; chmod,
    // unlike folder creation, is not narrowed by the umask.
    if (error || ::chmod(at.c_str(), 0755) != 0) {
      return std::unexpected(errors::Errorf("test machine: cannot make %s: %s", at.string(),
                                            error ? error.message() : std::generic_category().message(errno)));
    }
  }
  return errors::Ok();
}

errors::Result<void> CopyExecutable(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error || ::chmod(to.c_str(), 0755) != 0) {
    return std::unexpected(errors::Errorf("test machine: cannot install %s as %s: %s", from.string(), to.string(),
                                          error ? error.message() : std::generic_category().message(errno)));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<fs::path> InstallProgram(const Machine& machine, const fs::path& program, const fs::path& appModes) {
  const fs::path programFiles = machine.ProgramFiles();
  fs::path folder = programFiles;
  for (auto name : appupdate::officialInstallSubfolders) folder /= name;
  std::error_code error;
  // The error is not looked at: if Program Files is still missing, the first create_directory
  // below it fails and reports that.
  fs::create_directories(programFiles, error);
  TRY(MakeClosedFolders(programFiles, folder / "bin"));
  TRY(MakeClosedFolders(programFiles, folder / "libexec"));
  TRY(CopyExecutable(program, folder / "bin/quorvantide"));
  TRY(CopyExecutable(appModes, folder / "libexec/quorvantide-app-modes"));
  return folder / "bin/quorvantide";
}

}  // namespace installmachine
