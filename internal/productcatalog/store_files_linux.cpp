// The store's files, reached through its folder as the platform's rule for
// the folders above named files has it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/syserror.h"
#include "productcatalog/store.h"

namespace productcatalog {

namespace fs = std::filesystem;

// The number is written in plain decimal, so revision 7 lies in "revisions/7" with no padding.
fs::path Store::revisionFolder(std::uint64_t revision) { return fs::path("revisions") / std::to_string(revision); }

errors::Result<platform::TrustedFolder> Store::folder(const fs::path& below, bool create) const {
  // The mode doubles as the permission to create: without it a missing folder comes back as an
  // error.
  return platform::ResolveTrustedFolder(dir_, below, create ? std::optional<mode_t>(0700) : std::nullopt);
}

errors::Result<std::string> Store::readFile(const fs::path& below, std::string_view name,
                                            std::uint64_t max_bytes) const {
  auto held = TRY(folder(below, false));
  return readAtMostAt(held.fd.get(), name, held.path / name, max_bytes);
}

errors::Result<std::string> Store::readStateBytes(std::uint64_t max_bytes) const {
  return readFile({}, "state.json", max_bytes);
}

errors::Result<void> Store::writeFile(const fs::path& below, std::string_view name, std::string_view bytes) const {
  // Writing creates the folder when it is missing, unlike reading and removing.
  auto held = TRY(folder(below, true));
  return atomicWriteAt(held.fd.get(), name, bytes);
}

// Removing what is already gone succeeds, so a cleanup can be repeated.
errors::Result<void> Store::removeFile(const fs::path& below, std::string_view name) const {
  auto held = folder(below, false);
  if (!held) {
    // An error can match both kinds. A folder refused as unsafe must be reported, not taken for an
    // absent one.
    if (errors::Is(held.error(), platform::ErrNotExist) && !errors::Is(held.error(), platform::ErrUnsafeFolder)) {
      return errors::Ok();
    }
    return held.error();
  }
  // unlinkat needs a terminated string, which a string_view does not promise.
  std::string n(name);
  if (::unlinkat(held->fd.get(), n.c_str(), 0) == 0 || errno == ENOENT) return errors::Ok();
  return platform::MakeSysError("remove", (held->path / n).string(), errno);
}

}  // namespace productcatalog
