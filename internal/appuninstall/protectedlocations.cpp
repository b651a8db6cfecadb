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

// One line of /proc/self/mountinfo: the mount's root within its file
// system, where it is mounted, its type and the file system's options.
struct Mount {
  std::string root;
  std::string point;
  std::string type;
  std::string options;
};

std::optional<Mount> mountOf(std::uint64_t id) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t mountId = 0, parent = 0;
    std::string devices, root, point, field;
    if (!(fields >> mountId >> parent >> devices >> root >> point) || mountId != id) continue;
    while (fields >> field && field != "-") {
    }
    Mount mount{unescapeMountField(root), unescapeMountField(point), {}, {}};
    std::string source;
    fields >> mount.type >> source >> mount.options;
    return mount;
  }
  return std::nullopt;
}

// The mount that holds the open file, and the file's path within that
// mount's file system.
struct Placed {
  Mount mount;
  OnDisk disk;
};

std::optional<Placed> placedOf(const std::string& path) {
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
  std::string rest;
  if (mount->point == "/") {
    rest = named;
  } else if (named == mount->point) {
    rest = "";
  } else if (named.starts_with(mount->point + "/")) {
    rest = named.substr(mount->point.size());
  } else {
    return std::nullopt;
  }
  std::string within = mount->root == "/" ? (rest.empty() ? "/" : rest) : mount->root + rest;
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return Placed{std::move(*mount), OnDisk{dev, std::move(within)}};
}

// The folders an overlay's options name as its layers (upper, work and
// every lower one), as far as they name folders seen here: the options
// are written in the mounting process's view of the folders.
std::vector<std::string> overlayLayers(const std::string& options) {
  std::vector<std::string> layers;
  auto add = [&](std::string_view value, bool list) {
    // A lower list is ':'-separated; "\:" is a ':' within a name.
    std::string one;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (list && value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ':') {
        one.push_back(':');
        ++i;
      } else if (list && value[i] == ':') {
        layers.push_back(std::exchange(one, {}));
      } else {
        one.push_back(value[i]);
      }
    }
    layers.push_back(std::move(one));
  };
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t comma = options.find(',', start);
    if (comma == std::string::npos) comma = options.size();
    const std::string option = unescapeMountField(std::string_view(options).substr(start, comma - start));
    const std::size_t eq = option.find('=');
    if (eq != std::string::npos) {
      const std::string key = option.substr(0, eq);
      const std::string_view value = std::string_view(option).substr(eq + 1);
      if (key == "lowerdir" || key == "lowerdir+" || key == "datadir+") add(value, key == "lowerdir");
      if (key == "upperdir" || key == "workdir") add(value, false);
    }
    start = comma + 1;
  }
  std::erase_if(layers, [](const std::string& layer) {
    struct stat st;
    return layer.empty() || layer[0] != '/' || ::stat(layer.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  return layers;
}

// What an overlay shows at a place is made of the same place in each of
// its layers: removing it in the upper layer empties the overlay there.
// The place itself, and where it lies in each layer of an overlay that
// holds it.
std::vector<std::string> layerPlacesOf(const std::string& resolved) {
  std::vector<std::string> places{resolved};
  // The place may not exist yet: the overlay is the one that holds the
  // deepest folder of it that does.
  std::string at = resolved;
  std::optional<Placed> placed;
  for (;;) {
    placed = placedOf(at);
    if (placed) break;
    const std::string parent = parentOf(at);
    if (parent == at) return places;
    at = parent;
  }
  if (placed->mount.type != "overlay") return places;
  const std::string below = resolved.substr(at.size());
  for (const std::string& layer : overlayLayers(placed->mount.options)) {
    const std::string within = placed->disk.path == "/" ? std::string() : placed->disk.path;
    places.push_back(platform::KernelPath(layer + within + below));
  }
  return places;
}

}  // namespace

std::optional<OnDisk> onDisk(const std::string& path) {
  auto placed = placedOf(path);
  if (!placed) return std::nullopt;
  return std::move(placed->disk);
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

namespace {

// Two places read by the kernel: one within the other by name, by a folder
// on the way up, or on disk.
bool resolvedOverlap(const std::string& ra, const std::string& rb) {
  if (related(ra, rb) || sameAncestor(ra, rb) || sameAncestor(rb, ra)) return true;
  // The same folders on disk under other names (a bind mount of a folder
  // inside the other): each held and named by its place in its own file
  // system.
  const auto da = onDisk(ra), db = onDisk(rb);
  return da && db && da->dev == db->dev && related(da->path, db->path);
}

}  // namespace

bool overlaps(const std::string& a, const std::string& b) {
  const std::string ca = canonical(a);
  const std::string cb = canonical(b);
  if (related(ca, cb)) return true;
  const std::string ra = resolveExisting(a);
  const std::string rb = resolveExisting(b);
  if (related(ca, rb) || related(ra, cb) || resolvedOverlap(ra, rb)) return true;
  // An overlay has a device of its own: what it is made of is compared.
  const auto pa = layerPlacesOf(ra), pb = layerPlacesOf(rb);
  for (std::size_t i = 0; i < pa.size(); ++i) {
    for (std::size_t j = i == 0 ? 1 : 0; j < pb.size(); ++j) {
      if (resolvedOverlap(pa[i], pb[j])) return true;
    }
  }
  return false;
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
