// The steps of safe removal and of the purge guard, for the package's own
// files and tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace appuninstall::internal {

// Path texts: "/" separated, absolute when they begin with "/".
bool isAbsolute(std::string_view path);
// Cleaned lexically: no doubled or trailing separator, no "." or "..".
std::string canonical(std::string_view path);

// Name relations, letter case ignored (Unicode simple case folding): p is
// root or below it; either is within the other.
bool within(std::string_view p, std::string_view root);
bool related(std::string_view a, std::string_view b);

// The final path of path, following links: the path the kernel holds for
// the opened file. A network file system gives "appuninstall: final path
// is a network path", a file gone meanwhile is not found.
errors::Result<std::string> resolveFinal(const std::string& path);
// The real location of p as far as it exists, read as the kernel reads
// it (platform::KernelPath): links followed and ".." taken from the folder
// reached, the elements that do not exist joined on.
std::string resolveExisting(const std::string& p);
// Whether root (links followed) is the same file as p or as one of p's
// ancestors.
bool sameAncestor(const std::string& p, const std::string& root);
// Where the folder at path lies in its own file system: its device and its
// path from that file system's root, however it is mounted (a bind mount
// of a folder names it by the folder's place, not the mount's). Nothing
// when path cannot be opened.
struct OnDisk {
  dev_t dev = 0;
  std::string path;
};
std::optional<OnDisk> onDisk(const std::string& path);
// Whether either is within the other: by name, by a folder's identity on
// the way up, or by their places on disk; a place on an overlay is also
// read as the same place in each of the overlay's layers.
bool overlaps(const std::string& a, const std::string& b);

// The parent of a path that passed the checks, held: opened without links
// from "/", proven to be what its name names, owned by root.
struct VerifiedParent {
  platform::UniqueFd fd;
  std::string parent;  // its path
  std::string name;    // the last element of the path
};
// nullopt when the path does not exist.
errors::Result<std::optional<VerifiedParent>> openVerifiedParent(const std::string& path);
errors::Result<void> checkTrustedParent(const std::string& folder, int fd);

// The two moments of openVerifiedParent: once the parent is open (before
// its name is looked at again) and once it is proven to be what its name
// names (before its owner is judged). Tests change the folders in between
// (appuninstall/testing/parent_seam.h).
enum class ParentStep { kOpened, kProven };
using ParentHook = std::function<void(ParentStep, const std::string& parent)>;

}  // namespace appuninstall::internal
