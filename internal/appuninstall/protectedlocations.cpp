// The purge guard: no data folder may overlap a protected location.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "platform/files.h"
#include "platform/filesystemkind.h"

namespace appuninstall {

namespace internal {

namespace {

const errors::Error errNetworkPath = errors::New("appuninstall: final path is a network path");

// The parent of a canonical absolute path; "/" is its own.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<platform::FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return platform::FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

errors::Result<std::string> resolveFinal(const std::string& path) {
  // Attributes only: nothing is opened for reading, so a FIFO or a device
  // there is never opened.
  platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return platform::MakeSysError("open", path, errno);
  if (TRY(platform::OnNetworkFileSystem(fd.get()))) return errNetworkPath;
  std::filesystem::path final = TRY(platform::FinalPath(fd.get()));
  // Removed since it was opened: the kernel's name then ends in
  // " (deleted)" and names nothing.
  if (TRY(platform::Stat(fd.get())).links == 0) return platform::MakeSysError("open", path, ENOENT);
  return final.string();
}

std::string resolveExisting(const std::string& p) {
  // Not the cleaned text: cleaned, "/srv/link/../x" would be "/srv/x",
  // another place whenever a link stands before the "..".
  return platform::KernelPath(p);
}

bool sameAncestor(const std::string& p, const std::string& root) {
  const auto target = identityOf(root);
  if (!target) return false;
  std::string at = p;
  for (;;) {
    if (const auto id = identityOf(at); id && *id == *target) return true;
    const std::string parent = parentOf(at);
    if (parent == at) return false;
    at = parent;
  }
}

bool overlaps(const std::string& a, const std::string& b) {
  const std::string ca = canonical(a);
  const std::string cb = canonical(b);
  if (related(ca, cb)) return true;
  const std::string ra = resolveExisting(a);
  const std::string rb = resolveExisting(b);
  return related(ra, rb) || related(ca, rb) || related(ra, cb) || sameAncestor(ra, rb) || sameAncestor(rb, ra);
}

}  // namespace internal

errors::Result<void> CheckPurgeAllowed(const std::vector<std::string>& purgePaths,
                                       const std::vector<std::string>& protectedLocations) {
  auto malformed = [](const std::string& path) {
    return path.empty() || path.find('\0') != std::string::npos || !internal::isAbsolute(path);
  };
  for (const std::string& location : protectedLocations) {
    if (malformed(location)) return errors::Errorf("%w: a protected location is not an absolute path", ErrPurgeProtected);
    if (!internal::resolveFinal(location)) {
      return errors::Errorf("%w: a protected location cannot be resolved", ErrPurgeProtected);
    }
  }
  for (const std::string& path : purgePaths) {
    if (malformed(path)) return errors::Errorf("%w: a purge path is not an absolute path", ErrPurgeProtected);
    for (const std::string& location : protectedLocations) {
      if (internal::overlaps(path, location)) {
        return errors::Errorf("%w: %s overlaps a protected location", ErrPurgeProtected, path);
      }
    }
  }
  return errors::Ok();
}

}  // namespace appuninstall
