/*
 * Works below Program Files through a held parent folder and a last name rather than resolving
 * whole paths again. Road::Open takes hold of Program Files, Hold walks down from that descriptor,
 * and At pairs a held parent with a name for Look, Move and RemoveFiles. Absence and refusal stay
 * distinct throughout: an error wrapping ErrUnsafeFolder is never turned into "nothing there".
 */
#include "msiexecstandin/road.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <set>

#include "msiexecstandin/layout.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;

}  // namespace

platform::UniqueFd OpenFolderAt(int at, const std::string& name) {
  // O_NOFOLLOW guards only the last component, so name must be a single name without slashes.
  return platform::UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

errors::Result<Road> Road::Open(const fs::path& programFiles) {
  Road road;
  road.programFiles_ = programFiles;
  auto resolved = platform::ResolveTrustedFolder(programFiles);
  if (!resolved) {
    // An error can wrap both kinds, so both are tested. Plain absence returns a road without a
    // descriptor, which Hold later answers with ENOENT.
    if (errors::Is(resolved.error(), platform::ErrNotExist) && !errors::Is(resolved.error(), platform::ErrUnsafeFolder)) {
      return road;
    }
    return resolved.error();
  }
  // Checked before the descriptor moves into the road, so a road never holds a Program Files that
  // failed the check.
  TRY(platform::CheckFolderToMakeIn(resolved->fd.get(), programFiles));
  road.fd_ = std::move(resolved->fd);
  return road;
}

errors::Result<platform::UniqueFd> Road::Hold(const fs::path& folder, bool make) const {
  // Program Files itself is allowed because At asks for it as the parent of a name directly in it.
  if (folder != programFiles_ && !IsBelow(folder, programFiles_)) {
    return errors::Errorf("%s is not below Program Files %s", folder.native(), programFiles_.native());
  }
  // Applies with make as well: Hold creates folders below Program Files, never Program Files
  // itself.
  if (!fd_) return platform::MakeSysError("open", programFiles_.native(), ENOENT);
  platform::FolderRule rule;
  rule.check = platform::CheckFolderToMakeIn;
  if (make) rule.make = kFolderMode;
  rule.link = [](const fs::path& shown) {
    return errors::Errorf("%w: %w: %s is a link; below Program Files the installer follows none",
                          platform::ErrUnsafeFolder, platform::ErrSymlink, shown.native());
  };
  rule.appeared = [](const fs::path& shown) {
    return errors::Errorf("%w: %s appeared while the installer made it; it is not taken as the installer's",
                          platform::ErrUnsafeFolder, shown.native());
  };
  rule.not_plain = [&folder](const fs::path&) { return errors::Errorf("%s is no plain path", folder.native()); };
  return platform::HoldFolderBelow(fd_.get(), programFiles_, folder.lexically_relative(programFiles_), rule);
}

errors::Result<Place> Road::At(const fs::path& path, bool make) const {
  if (!IsBelow(path, programFiles_)) {
    return errors::Errorf("%s is not below Program Files %s", path.native(), programFiles_.native());
  }
  return Place{TRY(Hold(path.parent_path(), make)), path.filename().native(), path};
}

errors::Result<std::optional<platform::FileInfo>> Look(const Place& place) {
  return Look(place.folder.get(), place.name);
}

errors::Result<std::optional<platform::FileInfo>> Look(int folder, const std::string& name) {
  auto info = platform::StatAt(folder, name);
  if (!info) {
    // Only absence becomes nullopt; another failure is passed on, so a caller cannot take an
    // unreadable name for a free one.
    if (errors::Is(info.error(), platform::ErrNotExist)) return std::optional<platform::FileInfo>();
    return info.error();
  }
  return std::optional(*info);
}

errors::Result<std::optional<platform::FileInfo>> Look(const Road& road, const fs::path& path) {
  auto place = road.At(path);
  if (!place) {
    // A missing folder above means the path cannot exist either, whereas a refused folder says
    // nothing about what lies there and stays an error.
    if (errors::Is(place.error(), platform::ErrNotExist) && !errors::Is(place.error(), platform::ErrUnsafeFolder)) {
      return std::optional<platform::FileInfo>();
    }
    return place.error();
  }
  return Look(*place);
}

errors::Result<void> Move(const Place& from, const Place& to, unsigned flags) {
  if (::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), flags) != 0) {
    return platform::MakeSysError("rename", from.path.native() + " to " + to.path.native(), errno);
  }
  return errors::Ok();
}

void RemoveFiles(const std::vector<std::string>& files, const Road& road) {
  std::set<fs::path> folders;
  for (const auto& file : files) {
    auto place = road.At(file);
    if (!place) continue;
    // An already absent file still goes on to have its folders collected, so repeating an
    // interrupted removal also clears the folders left empty.
    if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0 && errno != ENOENT) continue;
    // For "/pf/A/B/x.exe" this collects "/pf/A/B" and "/pf/A" and stops before "/pf"; the set
    // drops repeats from other files.
    for (fs::path f = fs::path(file).parent_path(); IsBelow(f, road.programFiles()); f = f.parent_path()) {
      folders.insert(f);
    }
  }
  // Deepest first, so that a parent is empty by the time it is tried.
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  // A folder's path is longer than its parent's, so descending length puts "/pf/A/B" before
  // "/pf/A"; the order of unrelated folders does not matter.
  std::sort(ordered.begin(), ordered.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& folder : ordered) {
    // AT_REMOVEDIR fails on a folder that still holds something, which is how files the product
    // did not lay down keep their folders. The result is therefore ignored.
    if (auto place = road.At(folder)) (void)::unlinkat(place->folder.get(), place->name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace msiexecstandin::detail
