// What the product's folders hold besides the products' files, carried
// into the staged trees before the switch and brought over after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "msiexecstandin/change.h"
#include "msiexecstandin/change_steps.h"
#include "msiexecstandin/chain.h"
#include "msiexecstandin/road.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

namespace {

namespace fs = std::filesystem;

// What a held folder and the folders below it are missing from a tree
// that is filled from another: a folder of the filled tree, at the place
// of one of the other's, made only when something is put in it (by root,
// on its held parent, then given the other's mode and owner).
class Mirror {
 public:
  Mirror(platform::UniqueFd fd, fs::path shown) : shown_(std::move(shown)), fd_(std::move(fd)) {}
  Mirror(Mirror& parent, std::string name, const platform::FileInfo& like)
      : parent_(&parent), name_(std::move(name)), like_(like), shown_(parent.shown_ / name_) {}

  // The held folder; -1 when it does not exist and make is false.
  errors::Result<int> Open(bool make) {
    if (fd_) return fd_.get();
    const int at = TRY(parent_->Open(make));
    if (at < 0) return -1;
    fd_ = OpenFolderAt(at, name_);
    if (!fd_ && errno == ENOENT && make) {
      if (::mkdirat(at, name_.c_str(), 0700) != 0) return platform::MakeSysError("mkdir", shown_.native(), errno);
      fd_ = OpenFolderAt(at, name_);
      if (fd_ && ::fchown(fd_.get(), like_.uid, like_.gid) != 0) {
        return platform::MakeSysError("chown", shown_.native(), errno);
      }
      if (fd_ && ::fchmod(fd_.get(), like_.Permissions()) != 0) {
        return platform::MakeSysError("chmod", shown_.native(), errno);
      }
    }
    if (fd_) return fd_.get();
    if (!make && (errno == ENOENT || errno == ENOTDIR)) return -1;
    return platform::MakeSysError("open", shown_.native(), errno);
  }

  // Whether anything stands at its place.
  errors::Result<bool> Exists() {
    if (fd_ || !parent_) return true;
    const int at = TRY(parent_->Open(false));
    return at >= 0 && TRY(Look(at, name_)).has_value();
  }

  const fs::path& shown() const { return shown_; }

 private:
  Mirror* parent_ = nullptr;
  std::string name_;
  platform::FileInfo like_;
  fs::path shown_;
  platform::UniqueFd fd_;
};

// A folder held below another, as what CheckCarried checked.
errors::Result<platform::UniqueFd> openCarried(int folder, const std::string& name, const fs::path& shown) {
  platform::UniqueFd sub = OpenFolderAt(folder, name);
  if (!sub) return platform::MakeSysError("open", shown.native(), errno);
  return sub;
}

// The folder of a Switch as held, or an invalid descriptor when there is
// none (a folder another account changes on the way is refused).
errors::Result<platform::UniqueFd> holdIfThere(const Road& road, const std::string& folder) {
  auto held = road.Hold(folder);
  if (held) return std::move(*held);
  if (errors::Is(held.error(), platform::ErrNotExist) && !errors::Is(held.error(), platform::ErrUnsafeFolder)) {
    return platform::UniqueFd();
  }
  return held.error();
}

// The names of the held folder live (shown) that no replaced product laid
// down are linked into staged, and its empty folders made there.
errors::Result<void> carryFolder(int live, const fs::path& shown, Mirror& staged, const std::set<std::string>& laidDown) {
  const auto names = TRY(platform::ListFolderAt(live, shown.native()));
  if (names.empty() && !TRY(staged.Exists())) TRY(staged.Open(true));
  for (const auto& name : names) {
    const fs::path entry = shown / name;
    const platform::FileInfo info = TRY(CheckCarried(live, name, entry));
    if (info.IsFolder()) {
      const platform::UniqueFd sub = TRY(openCarried(live, name, entry));
      Mirror inner(staged, name, info);
      TRY(carryFolder(sub.get(), entry, inner, laidDown));
      continue;
    }
    if (laidDown.contains(entry.native())) continue;
    if (const int there = TRY(staged.Open(false)); there >= 0 && TRY(Look(there, name))) continue;
    if (::linkat(live, name.c_str(), TRY(staged.Open(true)), name.c_str(), 0) != 0) {
      return platform::MakeSysError("link", entry.native(), errno);
    }
  }
  return errors::Ok();
}

// The names of old (shown) that the new tree lacks or holds in an earlier
// state are brought into now, each in one rename.
errors::Result<void> bringLate(int old, const fs::path& shown, Mirror& now, const std::set<std::string>& kept) {
  for (const auto& name : TRY(platform::ListFolderAt(old, shown.native()))) {
    const fs::path entry = shown / name;
    const platform::FileInfo was = TRY(CheckCarried(old, name, entry));
    if (was.IsFolder()) {
      const platform::UniqueFd sub = TRY(openCarried(old, name, entry));
      Mirror inner(now, name, was);
      if (!TRY(inner.Exists())) TRY(inner.Open(true));
      TRY(bringLate(sub.get(), entry, inner, kept));
      continue;
    }
    if (kept.contains((now.shown() / name).native())) continue;
    if (const int there = TRY(now.Open(false)); there >= 0) {
      auto is = TRY(Look(there, name));
      if (is && (is->id == was.id || is->IsFolder())) continue;
    }
    // A file replaced after the carry takes the carried one's place in one
    // rename.
    const int into = TRY(now.Open(true));
    const std::string temp = ".msiexec-carry-" + name;
    (void)::unlinkat(into, temp.c_str(), 0);
    if (::linkat(old, name.c_str(), into, temp.c_str(), 0) != 0) {
      return platform::MakeSysError("link", entry.native(), errno);
    }
    if (::renameat(into, temp.c_str(), into, name.c_str()) != 0) {
      return platform::MakeSysError("rename", (now.shown() / temp).native(), errno);
    }
  }
  return errors::Ok();
}

// A file carried and then removed from the old tree (held as old, -1 where
// the old tree has no such folder) is removed from now too.
errors::Result<void> dropGone(int now, const fs::path& shown, int old, const std::set<std::string>& brought) {
  for (const auto& name : TRY(platform::ListFolderAt(now, shown.native()))) {
    const fs::path entry = shown / name;
    auto is = TRY(Look(now, name));
    if (!is) continue;
    if (is->IsFolder()) {
      const platform::UniqueFd sub = TRY(openCarried(now, name, entry));
      platform::UniqueFd oldSub = old >= 0 ? OpenFolderAt(old, name) : platform::UniqueFd();
      TRY(dropGone(sub.get(), entry, oldSub ? oldSub.get() : -1, brought));
      continue;
    }
    if (brought.contains(entry.native())) continue;
    if (old >= 0 && TRY(Look(old, name))) continue;
    if (::unlinkat(now, name.c_str(), 0) != 0 && errno != ENOENT) {
      return platform::MakeSysError("unlink", entry.native(), errno);
    }
  }
  return errors::Ok();
}

}  // namespace

// Links into the staged trees what the product's folders hold that no
// replaced product laid down (what a program wrote beside itself, another
// product's folder within), so that the switch keeps it. Where the new
// product lays down a file of the same path, the new file wins. Both trees
// are walked through held folders only.
errors::Result<void> Carry(const Change& c, const Road& road) {
  std::set<std::string> laidDown;
  for (const auto& p : c.replaced) laidDown.insert(p.files.begin(), p.files.end());
  for (const auto& sw : c.switches) {
    auto here = TRY(Look(road, sw.location));
    if (!here) continue;
    if (!here->IsFolder()) return errors::Errorf("install folder %s is not a folder", sw.location);
    const platform::UniqueFd live = TRY(road.Hold(sw.location));
    Mirror staged(TRY(road.Hold(sw.tree)), sw.tree);
    TRY(carryFolder(live.get(), sw.location, staged, laidDown));
  }
  return errors::Ok();
}

// What the install folder came to hold, lose or replace between the carry
// and the exchange (a service's settings written as it stopped, a log) is
// brought over from the old tree, which lies at the staged tree's place
// once they are exchanged: the new tree then holds what the old one held
// besides the products' files. The new product's files still win.
errors::Result<void> CarryLate(const Change& c, const Switch& sw, const Road& road) {
  const platform::UniqueFd old = TRY(holdIfThere(road, sw.tree));
  if (!old) return errors::Ok();  // no install folder before
  std::set<std::string> kept, brought;
  for (const auto& p : c.replaced) kept.insert(p.files.begin(), p.files.end());
  if (c.product) brought.insert(c.product->files.begin(), c.product->files.end());
  kept.insert(brought.begin(), brought.end());
  Mirror now(TRY(road.Hold(sw.location)), sw.location);
  TRY(bringLate(old.get(), sw.tree, now, kept));
  return dropGone(TRY(now.Open(false)), sw.location, old.get(), brought);
}

}  // namespace msiexecstandin::detail
