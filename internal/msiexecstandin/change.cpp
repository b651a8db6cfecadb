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

// What is at path, without following a link there; nullopt when nothing.
errors::Result<std::optional<platform::FileInfo>> lookAt(const fs::path& path) {
  auto info = platform::StatAt(AT_FDCWD, path.native());
  if (!info) {
    if (errors::Is(info.error(), platform::ErrNotExist)) return std::optional<platform::FileInfo>();
    return info.error();
  }
  return std::optional(*info);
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

// Makes the folders of staged (below tree) that are missing, each with the
// mode and owner of its counterpart below location.
errors::Result<void> makeFoldersLike(const fs::path& staged, const fs::path& tree, const fs::path& location) {
  fs::path s = tree, l = location;
  for (const auto& part : staged.lexically_relative(tree)) {
    if (part == ".") continue;
    s /= part;
    l /= part;
    struct stat live {};
    if (::lstat(l.c_str(), &live) != 0) return platform::MakeSysError("stat", l.native(), errno);
    if (::mkdir(s.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return platform::MakeSysError("mkdir", s.native(), errno);
    }
    if (::lchown(s.c_str(), live.st_uid, live.st_gid) != 0) return platform::MakeSysError("chown", s.native(), errno);
    if (::chmod(s.c_str(), live.st_mode & 07777) != 0) return platform::MakeSysError("chmod", s.native(), errno);
  }
  return errors::Ok();
}

// Links into the staged tree what the install folder holds that no
// replaced product laid down (what a program wrote beside itself, another
// product's folder), so that the switch keeps it. Where the new product
// lays down a file of the same path, the new file wins.
errors::Result<void> carry(const Change& c) {
  if (c.location.empty()) return errors::Ok();
  const fs::path location(c.location), tree(c.tree);
  auto here = TRY(lookAt(location));
  if (!here) return errors::Ok();
  if (!here->IsFolder()) return errors::Errorf("install folder %s is not a folder", c.location);
  std::set<std::string> laidDown;
  for (const auto& p : c.replaced) laidDown.insert(p.files.begin(), p.files.end());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(location, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& live = it->path();
    const fs::path staged = tree / live.lexically_relative(location);
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    TRY(CheckCarried(live));
    if (type == fs::file_type::directory) {
      if (fs::is_empty(live, ec) && !TRY(lookAt(staged))) TRY(makeFoldersLike(staged, tree, location));
      continue;
    }
    if (laidDown.contains(live.native()) || TRY(lookAt(staged))) continue;
    TRY(makeFoldersLike(staged.parent_path(), tree, location));
    if (::linkat(AT_FDCWD, live.c_str(), AT_FDCWD, staged.c_str(), 0) != 0) {
      return platform::MakeSysError("link", live.native(), errno);
    }
  }
  if (ec) return errors::Errorf("list %s: %s", c.location, ec.message());
  return errors::Ok();
}

// What the install folder came to hold, lose or replace between the carry
// and the exchange (a service's settings written as it stopped, a log) is
// brought over from the old tree, which lies at the staged tree's place
// once they are exchanged: the new tree then holds what the old one held
// besides the products' files. The new product's files still win.
errors::Result<void> carryLate(const Change& c) {
  const fs::path location(c.location), old(c.tree);
  if (!TRY(lookAt(old))) return errors::Ok();  // no install folder before
  std::set<std::string> laidDown, brought;
  for (const auto& p : c.replaced) laidDown.insert(p.files.begin(), p.files.end());
  if (c.product) brought.insert(c.product->files.begin(), c.product->files.end());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(old, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = location / it->path().lexically_relative(old);
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    TRY(CheckCarried(it->path()));
    if (type == fs::file_type::directory) {
      if (!TRY(lookAt(target))) TRY(makeFoldersLike(target, location, old));
      continue;
    }
    if (laidDown.contains(target.native()) || brought.contains(target.native())) continue;
    auto was = TRY(lookAt(it->path()));
    auto now = TRY(lookAt(target));
    if (!was || (now && (now->id == was->id || now->IsFolder()))) continue;
    TRY(makeFoldersLike(target.parent_path(), location, old));
    // A file replaced after the carry takes the carried one's place in one
    // rename.
    const fs::path temp = target.parent_path() / (".msiexec-carry-" + target.filename().native());
    (void)::unlink(temp.c_str());
    if (::linkat(AT_FDCWD, it->path().c_str(), AT_FDCWD, temp.c_str(), 0) != 0) {
      return platform::MakeSysError("link", it->path().native(), errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return platform::MakeSysError("rename", temp.native(), errno);
  }
  if (ec) return errors::Errorf("list %s: %s", c.tree, ec.message());
  // A file carried and then removed from the old tree is removed here too.
  std::vector<fs::path> gone;
  for (auto it = fs::recursive_directory_iterator(location, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory || ec) continue;
    if (brought.contains(it->path().native())) continue;
    if (!TRY(lookAt(old / it->path().lexically_relative(location)))) gone.push_back(it->path());
  }
  if (ec) return errors::Errorf("list %s: %s", c.location, ec.message());
  for (const auto& file : gone) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return platform::MakeSysError("unlink", file.native(), errno);
  }
  return errors::Ok();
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
  if (c.product || !c.location.empty() || c.staging.empty()) return moves;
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

// Whether the install folder is the staged tree now.
errors::Result<bool> switched(const Change& c, const Road& road) {
  auto here = TRY(Look(road, c.location));
  return here && here->id == c.treeId;
}

errors::Result<void> switchIn(const Change& c, const Road& road) {
  TRY(moveOut(c, road));
  if (c.location.empty() || TRY(switched(c, road))) return errors::Ok();
  // The folders above the install folder are made here, each on its held
  // parent, and checked again there.
  const Place location = TRY(road.At(c.location, true));
  const Place tree = TRY(road.At(c.tree));
  if (TRY(Look(location))) {
    TRY(Move(tree, location, RENAME_EXCHANGE));
    return carryLate(c);
  }
  return Move(tree, location, RENAME_NOREPLACE);
}

errors::Result<void> switchBack(const Change& c, const Road& road) {
  TRY(moveBack(c, road));
  if (c.location.empty() || !TRY(switched(c, road))) return errors::Ok();
  // The old tree sits where the staged one was; without one, the install
  // folder did not exist before.
  const Place location = TRY(road.At(c.location));
  const Place tree = TRY(road.At(c.tree));
  if (TRY(Look(tree))) return Move(tree, location, RENAME_EXCHANGE);
  TRY(Move(location, tree, RENAME_NOREPLACE));
  RemoveFiles({c.location}, road);  // the folders made to hold it
  return errors::Ok();
}

errors::Result<void> startNew(const Change& c) {
  for (const auto& service : c.services) {
    TRY(platform::RegisterService(service));
    TRY(platform::StartService(service.name));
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
  if (c.location.empty() != c.tree.empty() || (!c.location.empty() && c.staging.empty())) {
    return errors::New("its install folder and staged tree do not match");
  }
  if (!c.location.empty()) {
    if (!installed(c.location)) return errors::Errorf("its install folder %s is not below Program Files", c.location);
    if (c.tree != (staging / fs::path(c.location).lexically_relative(programFiles)).native()) {
      return errors::Errorf("its staged tree %s is not the install folder's place in its staging", c.tree);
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
    TRY(carry(change));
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
