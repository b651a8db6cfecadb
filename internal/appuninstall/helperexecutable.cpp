#include "appuninstall/helperexecutable.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "appupdate/installfolder.h"
#include "platform/files.h"

namespace appuninstall {

namespace {

namespace fs = std::filesystem;

bool absoluteAndClean(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  auto clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean == path;
}

}  // namespace

errors::Result<void> checkHelperExecutableIn(std::string_view executable, std::string_view installFolder) {
  if (!absoluteAndClean(installFolder) || installFolder == "/") {
    return errors::Errorf("%w: the installation folder %q is not absolute and clean", ErrUnsafeExecutable,
                          installFolder);
  }
  if (!absoluteAndClean(executable) || !executable.starts_with(std::string(installFolder) + "/")) {
    return errors::Errorf("%w: %q is not inside %q", ErrUnsafeExecutable, executable, installFolder);
  }
  fs::path path(executable);
  // Every folder from "/" down, held without following a link, so that each
  // one checked is the one the next is opened in.
  auto chain = platform::HoldFolderChain(path.parent_path());
  if (!chain) return errors::Errorf("%w: %w", ErrUnsafeExecutable, chain.error());
  fs::path shown = "/";
  fs::path parent = path.parent_path();
  auto name = parent.begin();
  for (std::size_t i = 0; i < chain->size(); ++i) {
    if (i > 0) shown /= *name++;
    else ++name;  // the root
    if (auto ok = platform::CheckRootOnly((*chain)[i].get(), shown); !ok) {
      return errors::Errorf("%w: %w", ErrUnsafeExecutable, ok.error());
    }
  }
  auto file = platform::OpenAt(chain->back().get(), path.filename().string(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (!file) return errors::Errorf("%w: %w", ErrUnsafeExecutable, file.error());
  auto info = platform::Stat(file->get());
  if (!info) return errors::Errorf("%w: %w", ErrUnsafeExecutable, info.error());
  if (!S_ISREG(info->mode)) return errors::Errorf("%w: %q is not a regular file", ErrUnsafeExecutable, executable);
  if (auto ok = platform::CheckRootOnly(file->get(), path); !ok) {
    return errors::Errorf("%w: %w", ErrUnsafeExecutable, ok.error());
  }
  return errors::Ok();
}

errors::Result<void> CheckHelperExecutable(std::string_view executable) {
  auto folder = appupdate::OfficialInstallFolder();
  if (!folder) return errors::Errorf("%w: %w", ErrUnsafeExecutable, folder.error());
  return checkHelperExecutableIn(executable, *folder);
}

errors::Result<void> checkHelperProgramIn(std::string_view program, std::string_view besideRelative,
                                          std::string_view installFolder) {
  const fs::path maker = fs::path(installFolder).parent_path();
  const fs::path beside = maker / fs::path(besideRelative);
  if (!besideRelative.empty() && fs::path(besideRelative).is_relative() && beside.lexically_normal() == beside &&
      fs::path(program) == beside) {
    return checkHelperExecutableIn(program, maker.string());
  }
  return checkHelperExecutableIn(program, installFolder);
}

errors::Result<void> CheckHelperProgram(std::string_view program, std::string_view besideRelative) {
  auto folder = appupdate::OfficialInstallFolder();
  if (!folder) return errors::Errorf("%w: %w", ErrUnsafeExecutable, folder.error());
  return checkHelperProgramIn(program, besideRelative, *folder);
}

}  // namespace appuninstall
