// The installer's hold on Program Files and the folders below it. Root
// writes, moves and deletes there only through folders it holds: each
// folder is opened on the one above it without following a link and
// checked on that descriptor, and every rename, link and unlink is taken
// relative to held folders, so that nobody who changes a folder on the way
// between a check and a use decides what root writes or deletes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "seam/errors/errors.h"

namespace msiexecstandin::detail {

// A name in a folder held below Program Files (or Program Files itself).
struct Place {
  platform::UniqueFd folder;
  std::string name;
  std::filesystem::path path;  // as the change names it, for messages
};

class Road {
 public:
  // Program Files as the platform's chain rule resolves it (the machine
  // root may lie behind a link, an existing folder of root's below a sticky
  // one stays root's), and then itself checked as a folder the installer
  // makes names in: no sticky exception. A missing Program Files is held
  // as missing: every folder below it is then ErrNotExist.
  static errors::Result<Road> Open(const std::filesystem::path& programFiles);

  // Program Files or a folder below it, each component opened on the one
  // above without following a link and passing
  // platform::CheckFolderToMakeIn on that descriptor (a link, another
  // account's folder, one others may write are refused, wrapping
  // platform::ErrUnsafeFolder; a link also wraps platform::ErrSymlink). With make, a missing folder is made by
  // mkdirat on its held parent with mode 0755 exactly; a name that appears
  // between the look and the make (EEXIST) is another's and refused. A
  // missing folder without make is ErrNotExist.
  errors::Result<platform::UniqueFd> Hold(const std::filesystem::path& folder, bool make = false) const;

  // The folder that holds path, held as Hold holds it, with path's last
  // name.
  errors::Result<Place> At(const std::filesystem::path& path, bool make = false) const;

  const std::filesystem::path& programFiles() const { return programFiles_; }
  // The held Program Files; -1 when it does not exist.
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path programFiles_;
  platform::UniqueFd fd_;
};

// A folder in the held folder, opened without following a link; an
// invalid descriptor (errno set) when it cannot be.
platform::UniqueFd OpenFolderAt(int at, const std::string& name);

// What name in the held folder is, without following a link; nullopt when
// nothing.
errors::Result<std::optional<platform::FileInfo>> Look(int folder, const std::string& name);
// What the place names, without following a link; nullopt when nothing.
errors::Result<std::optional<platform::FileInfo>> Look(const Place& place);

// What path names below Program Files, without following a link; nullopt
// when nothing is there or a folder above it is missing.
errors::Result<std::optional<platform::FileInfo>> Look(const Road& road, const std::filesystem::path& path);

// renameat2 from one place to another with flags (RENAME_NOREPLACE,
// RENAME_EXCHANGE, or 0 to replace).
errors::Result<void> Move(const Place& from, const Place& to, unsigned flags);

// Removes the files (absent ones are no error; one whose folder cannot be
// held, a link or another account's on the way, is left) and then every
// folder left empty between them and Program Files, each through its held
// parent.
void RemoveFiles(const std::vector<std::string>& files, const Road& road);

}  // namespace msiexecstandin::detail
