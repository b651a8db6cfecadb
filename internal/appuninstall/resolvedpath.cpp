// The resolution check: a path reached from "/" without any link, on a
// local file system, that is no mount root and resolves to itself.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "platform/files.h"
#include "platform/filesystemkind.h"

namespace appuninstall {

namespace {

std::vector<std::string> elementsOf(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

std::string prefixOf(const std::vector<std::string>& elements, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + elements[i];
  return out.empty() ? "/" : out;
}

errors::Error unsafe(const std::string& named, std::string_view words) {
  return errors::Errorf("%w: %s %s", ErrUnsafePath, named, words);
}

}  // namespace

errors::Result<bool> checkResolved(const std::string& path) {
  // Two leading separators are the network-style root.
  if (!internal::isAbsolute(path) || path.starts_with("//")) return unsafe(path, "is not on a local drive");
  const std::vector<std::string> elements = elementsOf(path);
  if (elements.empty()) return true;  // "/" itself

  // The folders above, from "/" down, each opened on the one before
  // without following a link; mount points on the way are no links.
  auto walked = platform::HoldExistingFolderChain(prefixOf(elements, elements.size() - 1));
  if (!walked) return unsafe("/", "cannot be inspected");
  for (std::size_t i = 0; i < walked->held.size(); ++i) {
    auto network = platform::OnNetworkFileSystem(walked->held[i].get());
    if (!network) return unsafe(prefixOf(elements, i), "cannot be inspected");
    if (*network) return unsafe(path, "is not on a local drive");
  }
  if (walked->stopped != 0) {
    const std::string prefix = prefixOf(elements, walked->held.size());
    switch (walked->stopped) {
      case ENOENT: return false;
      case ELOOP: return unsafe(prefix, "is a reparse point");
      case ENOTDIR: return unsafe(prefix, "is not a directory");
      default: return unsafe(prefix, "cannot be inspected");
    }
  }

  // The last element itself, not followed if it is a link: what it is and
  // the name the kernel holds for it.
  platform::UniqueFd last(::openat(walked->held.back().get(), elements.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!last) {
    if (errno == ENOENT) return false;
    return unsafe(path, "cannot be inspected");
  }
  auto info = platform::Stat(last.get());
  if (!info) return unsafe(path, "cannot be inspected");
  if (info->IsSymlink()) return unsafe(path, "is a reparse point");
  // A mount at the last element leads its name elsewhere as a junction
  // does on Windows: the deletion below it would empty whatever is mounted
  // there (a bind mount of any folder) and only then fail at the mount.
  // Mounts on the way to it stay allowed, as they are no links.
  auto mountRoot = platform::IsMountRoot(last.get());
  if (!mountRoot) return unsafe(path, "cannot be inspected");
  if (*mountRoot) return unsafe(path, "is a reparse point");
  auto network = platform::OnNetworkFileSystem(last.get());
  if (!network) return unsafe(path, "cannot be inspected");
  if (*network) return unsafe(path, "is not on a local drive");
  auto final = platform::FinalPath(last.get());
  if (!final) return unsafe(path, "cannot be resolved");
  auto now = platform::Stat(last.get());
  if (!now) return unsafe(path, "cannot be inspected");
  if (now->links == 0) return false;  // removed meanwhile
  // Byte for byte: names here are case-sensitive.
  if (final->string() != path) return unsafe(path, "resolves to another location");
  return true;
}

}  // namespace appuninstall
