#include "msiexecstandin/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "msiexecstandin/chain.h"
#include "msiexecstandin/layout.h"
#include "msiexecstandin/road.h"
#include "platform/knownfolders.h"
#include "platform/removetree.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

namespace {

namespace fs = std::filesystem;

using Hook = std::function<void(std::string_view step)>;

void reach(const Hook& hook, std::string_view step) {
  if (hook) hook(step);
}

errors::Result<void> writeJournal(const Change& change) {
  return platform::WriteInstallerJournal(TRY(EncodeChange(change)));
}

bool unregistered(const errors::Error& error) { return errors::Is(error, platform::ErrServiceDoesNotExist); }

errors::Result<void> stopService(std::string_view name) {
  auto stopped = platform::StopService(name);
  if (!stopped && !unregistered(stopped.error())) return stopped.error();
  return errors::Ok();
}

errors::Result<void> removeService(std::string_view name) {
  TRY(stopService(name));
  auto deleted = platform::DeleteService(name);
  if (!deleted && !unregistered(deleted.error())) return deleted.error();
  return errors::Ok();
}

errors::Result<void> startService(std::string_view name) {
  auto started = platform::StartService(name);
  if (!started && !platform::HasWindowsErrorCode(started.error(), platform::kErrorServiceAlreadyRunning)) {
    return started.error();
  }
  return errors::Ok();
}

// The staging folder of a change, which lies directly in Program Files,
// with all it holds, relative to the held Program Files only.
errors::Result<void> removeStaging(const Road& road, const std::string& staging) {
  if (staging.empty() || road.fd() < 0) return errors::Ok();
  auto removed = platform::RemoveTreeAt(road.fd(), fs::path(staging).filename().native(), staging);
  if (!removed && !errors::Is(removed.error(), platform::ErrNotExist)) return removed.error();
  return errors::Ok();
}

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

// Links into the staged trees what the product's folders hold that no
// replaced product laid down (what a program wrote beside itself, another
// product's folder within), so that the switch keeps it. Where the new
// product lays down a file of the same path, the new file wins. Both trees
// are walked through held folders only.
errors::Result<void> carry(const Change& c, const Road& road) {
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

// What the install folder came to hold, lose or replace between the carry
// and the exchange (a service's settings written as it stopped, a log) is
// brought over from the old tree, which lies at the staged tree's place
// once they are exchanged: the new tree then holds what the old one held
// besides the products' files. The new product's files still win.
errors::Result<void> carryLate(const Change& c, const Switch& sw, const Road& road) {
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

// A removal takes the product's files and nothing else. Each recorded file
// (never a folder that came to stand at its path) waits in the staging
// folder, at its place below Program Files, until the change stands, so
// that undoing puts it back and finishing deletes it with the staging
// folder; the folders it leaves empty go then. What the app wrote beside
// its files stays where it is, in folders that stay. (A removal journaled
// with an install folder exchanges it with an empty tree instead.)
std::vector<std::pair<fs::path, fs::path>> removedFiles(const Change& c) {
  std::vector<std::pair<fs::path, fs::path>> moves;
  if (c.product || !c.switches.empty() || c.staging.empty()) return moves;
  for (const auto& old : c.replaced) {
    for (const auto& file : old.files) {
      moves.emplace_back(file, fs::path(c.staging) / fs::path(file).lexically_relative(c.programFiles));
    }
  }
  return moves;
}

// Each file moves out of its folder, held from Program Files down, into
// the staging folder, so that what moves is the recorded file and nothing
// that came to stand at its path. A file behind a link (root's own, in a
// folder only root changes) is not the product's and stays; a folder on
// the way that is another account's, or others may write, stops the
// removal as it stops an installation.
errors::Result<void> moveOut(const Change& c, const Road& road) {
  for (const auto& [file, waiting] : removedFiles(c)) {
    auto from = road.At(file);
    if (!from) {
      const errors::Error& why = from.error();
      if (errors::Is(why, platform::ErrSymlink)) continue;
      if (errors::Is(why, platform::ErrNotExist) && !errors::Is(why, platform::ErrUnsafeFolder)) continue;
      return why;
    }
    auto here = TRY(Look(*from));
    if (!here || here->IsFolder()) continue;
    TRY(Move(*from, TRY(road.At(waiting, true)), RENAME_NOREPLACE));
  }
  return errors::Ok();
}

errors::Result<void> moveBack(const Change& c, const Road& road) {
  for (const auto& [file, waiting] : removedFiles(c)) {
    auto from = road.At(waiting);
    if (!from && errors::Is(from.error(), platform::ErrNotExist)) continue;
    if (!from) return from.error();
    if (!TRY(Look(*from))) continue;
    TRY(Move(*from, TRY(road.At(file, true)), 0));
  }
  return errors::Ok();
}

// Whether the product's folder is the staged tree now.
errors::Result<bool> switched(const Switch& sw, const Road& road) {
  auto here = TRY(Look(road, sw.location));
  return here && here->id == sw.treeId;
}

// Each switch is one rename, and one that is done is seen by the tree's
// identity, so that a run cut off between two switches is undone by the
// next as a whole.
errors::Result<void> switchIn(const Change& c, const Road& road) {
  TRY(moveOut(c, road));
  for (const auto& sw : c.switches) {
    if (TRY(switched(sw, road))) continue;
    // The folders above the product's folder are made here, each on its
    // held parent, and checked again there.
    const Place location = TRY(road.At(sw.location, true));
    const Place tree = TRY(road.At(sw.tree));
    if (TRY(Look(location))) {
      TRY(Move(tree, location, RENAME_EXCHANGE));
      TRY(carryLate(c, sw, road));
    } else {
      TRY(Move(tree, location, RENAME_NOREPLACE));
    }
  }
  return errors::Ok();
}

errors::Result<void> switchBack(const Change& c, const Road& road) {
  TRY(moveBack(c, road));
  for (auto sw = c.switches.rbegin(); sw != c.switches.rend(); ++sw) {
    if (!TRY(switched(*sw, road))) continue;
    // The old tree sits where the staged one was; without one, the folder
    // did not exist before.
    const Place location = TRY(road.At(sw->location));
    const Place tree = TRY(road.At(sw->tree));
    if (TRY(Look(tree))) {
      TRY(Move(tree, location, RENAME_EXCHANGE));
    } else {
      TRY(Move(location, tree, RENAME_NOREPLACE));
      RemoveFiles({sw->location}, road);  // the folders made to hold it
    }
  }
  return errors::Ok();
}

errors::Result<void> startNew(const Change& c) {
  for (const auto& service : c.services) {
    TRY(platform::RegisterService(service));
    TRY(platform::StartService(service));
  }
  return errors::Ok();
}

errors::Result<void> record(const Change& c) {
  if (c.product) return platform::RecordInstalledProduct(*c.product);
  for (const auto& old : c.replaced) TRY(platform::ForgetInstalledProduct(old.productCode));
  return errors::Ok();
}

errors::Result<void> finish(const Change& c, const Road& road, const Hook& hook) {
  for (const auto& old : c.replaced) {
    if (!c.product || old.productCode != c.product->productCode) {
      TRY(platform::ForgetInstalledProduct(old.productCode));
    }
  }
  reach(hook, "forgotten");
  std::set<std::string> declared;
  for (const auto& service : c.services) declared.insert(service.name);
  for (const auto& service : c.previous) {
    if (!declared.contains(service.name)) TRY(removeService(service.name));
  }
  // What the switch did not take away: files outside the install folder,
  // and the folders they leave empty.
  std::set<std::string> kept;
  if (c.product) kept.insert(c.product->files.begin(), c.product->files.end());
  std::vector<std::string> stale;
  for (const auto& old : c.replaced) {
    for (const auto& file : old.files) {
      if (!kept.contains(file)) stale.push_back(file);
    }
  }
  RemoveFiles(stale, road);
  reach(hook, "unregistered");
  TRY(removeStaging(road, c.staging));
  reach(hook, "cleaned");
  return platform::ForgetInstallerJournal();
}

errors::Result<void> undo(const Change& c, const Road& road) {
  std::set<std::string> before;
  for (const auto& service : c.previous) before.insert(service.name);
  // The new product's services stop while their programs are still where
  // they were started from.
  for (const auto& service : c.services) {
    if (!before.contains(service.name)) TRY(removeService(service.name));
  }
  std::vector<platform::ServiceRecord> restore;
  for (const auto& service : c.previous) {
    auto now = platform::ReadServiceRecord(service.name);
    if (now && *now == service) continue;
    if (!now && !unregistered(now.error())) return now.error();
    if (now) TRY(stopService(service.name));
    restore.push_back(service);
  }
  TRY(switchBack(c, road));
  for (const auto& old : c.replaced) TRY(platform::RecordInstalledProduct(old));
  if (c.product && std::none_of(c.replaced.begin(), c.replaced.end(), [&](const platform::InstalledProduct& old) {
        return old.productCode == c.product->productCode;
      })) {
    TRY(platform::ForgetInstalledProduct(c.product->productCode));
  }
  for (auto service : restore) {
    bool wasRunning = service.state == platform::kServiceRunning;
    service.state = platform::kServiceStopped;
    service.process_id = 0;
    TRY(platform::RegisterService(service));
    if (wasRunning) TRY(startService(service.name));
  }
  TRY(removeStaging(road, c.staging));
  return platform::ForgetInstallerJournal();
}

// Written as the installer writes its own paths: absolute, without ".",
// ".." or an empty component.
bool plainPath(const fs::path& path) {
  if (!path.is_absolute() || path.lexically_normal() != path || path.filename().empty()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// A journal names only what this installer's own changes name: the
// staging folder of a run, directly in the current Program Files, the
// staged tree at the install folder's place in it, and an install folder
// and files below Program Files outside any staging folder. A journal
// naming anything else is not one of ours, and what it names is never
// touched.
errors::Result<void> checkPaths(const Change& c, const fs::path& programFiles) {
  if (c.programFiles != programFiles.native()) {
    return errors::Errorf("it names another Program Files, %s", c.programFiles);
  }
  auto installed = [&](const std::string& path) {
    if (!plainPath(path) || !IsBelow(path, programFiles)) return false;
    return !fs::path(path).lexically_relative(programFiles).begin()->native().starts_with(kStagingPrefix);
  };
  const fs::path staging(c.staging);
  if (!c.staging.empty() && (!plainPath(staging) || staging.parent_path() != programFiles ||
                             !staging.filename().native().starts_with(kStagingPrefix))) {
    return errors::Errorf("its staging folder %s is none of the installer's", c.staging);
  }
  if (!c.switches.empty() && c.staging.empty()) return errors::New("it switches folders without a staging folder");
  for (const auto& sw : c.switches) {
    if (!installed(sw.location)) return errors::Errorf("its install folder %s is not below Program Files", sw.location);
    if (sw.tree != (staging / fs::path(sw.location).lexically_relative(programFiles)).native()) {
      return errors::Errorf("its staged tree %s is not the install folder's place in its staging", sw.tree);
    }
    for (const auto& other : c.switches) {
      if (&other != &sw && (other.location == sw.location || IsBelow(other.location, sw.location))) {
        return errors::Errorf("its install folders %s and %s overlap", sw.location, other.location);
      }
    }
  }
  std::vector<const platform::InstalledProduct*> products;
  if (c.product) products.push_back(&*c.product);
  for (const auto& p : c.replaced) products.push_back(&p);
  for (const auto* p : products) {
    for (const auto& file : p->files) {
      if (!installed(file)) return errors::Errorf("it names the file %s, not below Program Files", file);
    }
  }
  return errors::Ok();
}

// Without a journal the records are what the machine shows: each recorded
// product's file that waits in a staging folder (a removal cut off before
// its record was forgotten) goes back to its place, and the product's
// services that do not run (stopped for a change that never ended) are
// started. A service that does not start is reported; it does not stop the
// run, or a broken service would stop every change.
// The staging folders directly in Program Files.
errors::Result<std::vector<fs::path>> stagingFolders(const Road& road) {
  std::vector<fs::path> stagings;
  if (road.fd() < 0) return stagings;
  for (const auto& name : TRY(platform::ListFolderAt(road.fd(), road.programFiles().native()))) {
    if (name.starts_with(kStagingPrefix)) stagings.push_back(road.programFiles() / name);
  }
  return stagings;
}

errors::Result<void> settleAsRecorded(const Road& road, const Platform& platform) {
  const fs::path& programFiles = road.programFiles();
  const std::vector<fs::path> stagings = TRY(stagingFolders(road));
  for (const auto& product : TRY(platform::InstalledProducts())) {
    for (const auto& file : product.files) {
      if (!IsBelow(file, programFiles)) continue;
      auto here = Look(road, file);
      if (!here || *here) continue;  // in place, or on a way that is refused below
      for (const auto& staging : stagings) {
        const fs::path waiting = staging / fs::path(file).lexically_relative(programFiles);
        auto there = TRY(Look(road, waiting));
        if (!there || there->IsFolder()) continue;
        // A folder on the way that cannot be held (a link, another
        // account's) leaves the file waiting, named, rather than stopping
        // every change.
        auto place = road.At(file, true);
        if (!place) {
          platform.report("msiexec: " + file + " stays in " + staging.native() + ": " + place.error().Message());
          break;
        }
        TRY(Move(TRY(road.At(waiting)), *place, 0));
        break;
      }
    }
    for (const auto& service : TRY(ServicesOf(product.files))) {
      if (service.state == platform::kServiceRunning) continue;
      if (auto started = startService(service.name); !started) {
        platform.report("msiexec: start " + service.name + ": " + started.error().Message());
      }
    }
  }
  return errors::Ok();
}

// The change a stopped run left, if any. A journal that cannot be one of
// ours (unreadable, a link, naming what no change of ours names) would stop
// every installation for good if it stopped this one: it is moved aside for
// the administrator, named in the report, and the products stand as their
// records show them.
errors::Result<std::optional<Change>> stoppedChange(const Road& road, const Platform& platform) {
  const fs::path& programFiles = road.programFiles();
  auto setAside = [&](const errors::Error& why) -> errors::Result<std::optional<Change>> {
    const fs::path kept = TRY(platform::SetInstallerJournalAside());
    platform.report("msiexec: the journal of a stopped change is set aside, kept as " + kept.native() + ": " +
                    why.Message() + "; the products are settled as recorded");
    TRY(settleAsRecorded(road, platform));
    return std::optional<Change>();
  };
  auto bytes = platform::ReadInstallerJournal();
  if (!bytes) {
    if (errors::Is(bytes.error(), platform::ErrUnreadableJournal)) return setAside(bytes.error());
    return bytes.error();
  }
  if (!*bytes) return std::optional<Change>();
  auto change = ParseChange(**bytes);
  if (!change) return setAside(change.error());
  if (auto named = checkPaths(*change, programFiles); !named) {
    return setAside(errors::Errorf("journal of the change is refused: %v", named.error()));
  }
  return std::optional(std::move(*change));
}

// Staging folders that no journal owns were left by a run killed before
// its change began.
void sweepStaging(const Road& road) {
  auto stagings = stagingFolders(road);
  if (!stagings) return;
  for (const auto& staging : *stagings) (void)removeStaging(road, staging.native());
}

}  // namespace

errors::Result<std::vector<platform::ServiceRecord>> ServicesOf(const std::vector<std::string>& files) {
  std::vector<platform::ServiceRecord> found;
  for (auto& service : TRY(platform::RegisteredServices())) {
    if (!service.binary_path.empty() && std::find(files.begin(), files.end(), service.binary_path) != files.end()) {
      found.push_back(std::move(service));
    }
  }
  return found;
}

errors::Result<void> MakeChange(Change change, const Platform& platform) {
  change.phase = Change::Phase::kSwitching;
  auto road = Road::Open(change.programFiles);
  auto journaled = road ? checkPaths(change, change.programFiles) : errors::Result<void>(road.error());
  if (journaled) journaled = writeJournal(change);
  if (!journaled) {
    // The staging folder is this run's own; one that is not directly in
    // Program Files is no change's, and nothing below it was touched.
    std::error_code ignored;
    fs::remove_all(change.staging, ignored);
    return journaled.error();
  }
  reach(platform.reached, "journaled");
  auto forward = [&]() -> errors::Result<void> {
    for (const auto& service : change.previous) TRY(stopService(service.name));
    reach(platform.reached, "stopped");
    TRY(carry(change, *road));
    reach(platform.reached, "carried");
    TRY(switchIn(change, *road));
    reach(platform.reached, "switched");
    TRY(startNew(change));
    reach(platform.reached, "started");
    TRY(record(change));
    reach(platform.reached, "recorded");
    Change committed = change;
    committed.phase = Change::Phase::kCommitted;
    TRY(writeJournal(committed));
    reach(platform.reached, "committed");
    return errors::Ok();
  };
  if (auto made = forward(); !made) {
    if (auto undone = undo(change, *road); !undone) {
      return errors::Errorf("%v; undo: %v (the next installation undoes it)", made.error(), undone.error());
    }
    return made.error();
  }
  if (auto finished = finish(change, *road, platform.reached); !finished) {
    platform.report("msiexec: finish the change: " + finished.error().Message() +
                    " (the next installation finishes it)");
  }
  return errors::Ok();
}

errors::Result<void> RecoverChange(const Platform& platform) {
  const fs::path programFiles = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
  // A run killed while it replaced the journal left its temporary file.
  TRY(platform::ClearInstallerLeftovers());
  auto opened = Road::Open(programFiles);
  if (!opened) {
    // A Program Files that cannot be held stops the change this run makes,
    // with its own reason; without a journal nothing waits there.
    auto journal = platform::ReadInstallerJournal();
    if (journal && !*journal) return errors::Ok();
    return opened.error();
  }
  const Road road = std::move(*opened);
  if (auto change = TRY(stoppedChange(road, platform))) {
    if (change->phase == Change::Phase::kCommitted) {
      TRY(finish(*change, road, nullptr));
    } else {
      TRY(undo(*change, road));
    }
  }
  sweepStaging(road);
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
