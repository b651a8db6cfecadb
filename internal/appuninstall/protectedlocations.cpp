// The purge guard: no data folder may overlap a protected location.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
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

// "\040" and the like, as /proc/self/mountinfo escapes white space and
// backslashes in its paths.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The mount's root within its file system and where it is mounted, by
// its mount id.
std::optional<std::pair<std::string, std::string>> mountOf(std::uint64_t id) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t mountId = 0, parent = 0;
    std::string devices, root, point;
    if (!(fields >> mountId >> parent >> devices >> root >> point)) continue;
    if (mountId == id) return std::pair(unescapeMountField(root), unescapeMountField(point));
  }
  return std::nullopt;
}

}  // namespace

std::optional<OnDisk> onDisk(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  auto final = platform::FinalPath(fd.get());
  auto mount = mountOf(sx.stx_mnt_id);
  if (!final || !mount) return std::nullopt;
  const std::string named = final->string();
  const auto& [root, point] = *mount;
  std::string rest;
  if (point == "/") {
    rest = named;
  } else if (named == point) {
    rest = "";
  } else if (named.starts_with(point + "/")) {
    rest = named.substr(point.size());
  } else {
    return std::nullopt;
  }
  std::string within = root == "/" ? (rest.empty() ? "/" : rest) : root + rest;
  return OnDisk{makedev(sx.stx_dev_major, sx.stx_dev_minor), within};
}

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
  if (related(ra, rb) || related(ca, rb) || related(ra, cb) || sameAncestor(ra, rb) || sameAncestor(rb, ra)) {
    return true;
  }
  // The same folders on disk under other names (a bind mount of a folder
  // inside the other): each held and named by its place in its own file
  // system.
  const auto da = onDisk(ra), db = onDisk(rb);
  return da && db && da->dev == db->dev && related(da->path, db->path);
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
