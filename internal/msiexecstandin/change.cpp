#include "msiexecstandin/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "msiexecstandin/chain.h"
#include "msiexecstandin/layout.h"
#include "platform/knownfolders.h"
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

errors::Result<void> removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return errors::Errorf("remove %s: %s", path.native(), ec.message());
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

// Whether the install folder is the staged tree now.
errors::Result<bool> switched(const Change& c) {
  auto here = TRY(lookAt(c.location));
  return here && here->id == c.treeId;
}

errors::Result<void> switchIn(const Change& c) {
  if (c.location.empty() || TRY(switched(c))) return errors::Ok();
  if (TRY(lookAt(c.location))) return platform::ExchangePaths(c.tree, c.location);
  std::error_code ec;
  fs::create_directories(fs::path(c.location).parent_path(), ec);
  if (ec) return errors::Errorf("create %s: %s", fs::path(c.location).parent_path().native(), ec.message());
  return platform::RenameNoReplace(c.tree, c.location);
}

errors::Result<void> switchBack(const Change& c) {
  if (c.location.empty() || !TRY(switched(c))) return errors::Ok();
  // The old tree sits where the staged one was; without one, the install
  // folder did not exist before.
  if (TRY(lookAt(c.tree))) return platform::ExchangePaths(c.tree, c.location);
  TRY(platform::RenameNoReplace(c.location, c.tree));
  RemoveFiles({c.location}, c.programFiles);  // the folders made to hold it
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

errors::Result<void> finish(const Change& c, const Hook& hook) {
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
  RemoveFiles(stale, c.programFiles);
  reach(hook, "unregistered");
  TRY(removeTree(c.staging));
  reach(hook, "cleaned");
  return platform::ForgetInstallerJournal();
}

errors::Result<void> undo(const Change& c) {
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
  TRY(switchBack(c));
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
  TRY(removeTree(c.staging));
  return platform::ForgetInstallerJournal();
}

// Staging folders that no journal owns were left by a run killed before
// its change began.
void sweepStaging(const fs::path& programFiles) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(programFiles, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(kStagingPrefix)) (void)removeTree(it->path());
  }
}

}  // namespace

errors::Result<void> MakeChange(Change change, const Platform& platform) {
  change.phase = Change::Phase::kSwitching;
  if (auto journaled = writeJournal(change); !journaled) {
    (void)removeTree(change.staging);
    return journaled.error();
  }
  reach(platform.reached, "journaled");
  auto forward = [&]() -> errors::Result<void> {
    for (const auto& service : change.previous) TRY(stopService(service.name));
    reach(platform.reached, "stopped");
    TRY(carry(change));
    reach(platform.reached, "carried");
    TRY(switchIn(change));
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
    if (auto undone = undo(change); !undone) {
      return errors::Errorf("%v; undo: %v (the next installation undoes it)", made.error(), undone.error());
    }
    return made.error();
  }
  if (auto finished = finish(change, platform.reached); !finished) {
    platform.report("msiexec: finish the change: " + finished.error().Message() +
                    " (the next installation finishes it)");
  }
  return errors::Ok();
}

errors::Result<void> RecoverChange(const Platform&) {
  if (auto bytes = TRY(platform::ReadInstallerJournal())) {
    auto change = TRY(ParseChange(*bytes));
    if (change.phase == Change::Phase::kCommitted) {
      TRY(finish(change, nullptr));
    } else {
      TRY(undo(change));
    }
  }
  if (auto programFiles = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles)) sweepStaging(*programFiles);
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
