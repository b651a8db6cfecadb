// A change run in its steps, in order (change.h), and undone or finished.
#include "msiexecstandin/change.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "msiexecstandin/change_steps.h"
#include "msiexecstandin/road.h"
#include "platform/installerstate.h"
#include "platform/removetree.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

namespace {

namespace fs = std::filesystem;

void reach(const StepHook& reached, std::string_view step) {
  // An empty hook, the default of MakeChange, is skipped, since calling an empty std::function
  // throws.
  if (reached) reached(step);
}

errors::Result<void> record(const Change& c) {
  // An install writes only the new record here; replaced products with other codes keep theirs
  // until Finish. A removal has no product, so the loop forgets the replaced ones instead.
  if (c.product) return platform::RecordInstalledProduct(*c.product);
  for (const auto& old : c.replaced) TRY(platform::ForgetInstalledProduct(old.productCode));
  return errors::Ok();
}

}  // namespace

// The staging folder of a change, which lies directly in Program Files,
// with all it holds, relative to the held Program Files only.
errors::Result<void> RemoveStaging(const Road& road, const std::string& staging) {
  if (staging.empty() || road.fd() < 0) return errors::Ok();
  // Only the last part of the path is used, looked up on the held folder. A staging folder that is
  // already gone counts as removed, so a repeated Finish or Undo gets past this step.
  auto removed = platform::RemoveTreeAt(road.fd(), fs::path(staging).filename().native(), staging);
  if (!removed && !errors::Is(removed.error(), platform::ErrNotExist)) return removed.error();
  return errors::Ok();
}

errors::Result<void> Finish(const Change& c, const Road& road, const StepHook& reached) {
  for (const auto& old : c.replaced) {
    // A replaced product with the new product's code shares its record, which by now describes the
    // new one and must stay.
    if (!c.product || old.productCode != c.product->productCode) {
      TRY(platform::ForgetInstalledProduct(old.productCode));
    }
  }
  reach(reached, "forgotten");
  std::set<std::string> declared;
  for (const auto& service : c.services) declared.insert(service.name);
  for (const auto& service : c.previous) {
    // With previous services a and b and only b declared, a alone is removed.
    if (!declared.contains(service.name)) TRY(RemoveServiceIfAny(service.name));
  }
  // What the switch did not take away: files outside the install folder,
  // and the folders they leave empty.
  std::set<std::string> kept;
  if (c.product) kept.insert(c.product->files.begin(), c.product->files.end());
  std::vector<std::string> stale;
  for (const auto& old : c.replaced) {
    for (const auto& file : old.files) {
      // If the old product laid down x and y and the new one y and z, only x is stale.
      if (!kept.contains(file)) stale.push_back(file);
    }
  }
  RemoveFiles(stale, road);
  reach(reached, "unregistered");
  TRY(RemoveStaging(road, c.staging));
  reach(reached, "cleaned");
  return platform::ForgetInstallerJournal();
}

// Compares the machine with what the change holds instead of tracking which steps ran, so it fits
// a failure at any of them.
errors::Result<void> Undo(const Change& c, const Road& road) {
  std::set<std::string> before;
  for (const auto& service : c.previous) before.insert(service.name);
  // The new product's services stop while their programs are still where
  // they were started from.
  for (const auto& service : c.services) {
    if (!before.contains(service.name)) TRY(RemoveServiceIfAny(service.name));
  }
  std::vector<platform::ServiceRecord> restore;
  for (const auto& service : c.previous) {
    auto now = platform::ReadServiceRecord(service.name);
    if (now && *now == service) continue;
    // A missing registration is expected and gets restored; any other read error ends the undo
    // before a file is moved back.
    if (!now && !Unregistered(now.error())) return now.error();
    if (now) TRY(StopServiceIfAny(service.name));
    restore.push_back(service);
  }
  TRY(SwitchBack(c, road));
  for (const auto& old : c.replaced) TRY(platform::RecordInstalledProduct(old));
  // When old and new share a code, the loop above has just put the old record back, and forgetting
  // that code would delete it.
  if (c.product && std::none_of(c.replaced.begin(), c.replaced.end(), [&](const platform::InstalledProduct& old) {
        return old.productCode == c.product->productCode;
      })) {
    TRY(platform::ForgetInstalledProduct(c.product->productCode));
  }
  // Taken by value because the copy is altered: a service found running as process 812 is
  // registered as stopped with process 0, then started. One found stopped stays so.
  for (auto service : restore) {
    bool wasRunning = service.state == platform::kServiceRunning;
    service.state = platform::kServiceStopped;
    service.process_id = 0;
    TRY(platform::RegisterService(service));
    if (wasRunning) TRY(StartServiceIfStopped(service.name));
  }
  // Must follow SwitchBack, as until then this folder holds the old trees or the removed files.
  TRY(RemoveStaging(road, c.staging));
  return platform::ForgetInstallerJournal();
}

errors::Result<void> MakeChange(Change change, const Platform& platform, const StepHook& reached) {
  change.phase = Change::Phase::kSwitching;
  auto road = Road::Open(change.programFiles);
  // Each step runs only if the one before succeeded, and the first error is the one returned.
  auto journaled = road ? CheckJournalPaths(change, change.programFiles) : errors::Result<void>(road.error());
  if (journaled) journaled = WriteJournal(change);
  if (!journaled) {
    // The staging folder is this run's own; one that is not directly in
    // Program Files is no change's, and nothing below it was touched.
    std::error_code ignored;
    fs::remove_all(change.staging, ignored);
    return journaled.error();
  }
  reach(reached, "journaled");
  auto forward = [&]() -> errors::Result<void> {
    for (const auto& service : change.previous) TRY(StopServiceIfAny(service.name));
    reach(reached, "stopped");
    TRY(Carry(change, *road));
    reach(reached, "carried");
    TRY(SwitchIn(change, *road));
    reach(reached, "switched");
    TRY(StartNewServices(change));
    reach(reached, "started");
    TRY(record(change));
    reach(reached, "recorded");
    // The phase is set on a copy, so change itself still reads as switching if this write fails
    // and Undo gets it.
    Change committed = change;
    committed.phase = Change::Phase::kCommitted;
    TRY(WriteJournal(committed));
    reach(reached, "committed");
    return errors::Ok();
  };
  if (auto made = forward(); !made) {
    // Undo forgets the journal as its last act, so one that stops earlier leaves it for the next
    // run.
    if (auto undone = Undo(change, *road); !undone) {
      return errors::Errorf("%v; undo: %v (the next installation undoes it)", made.error(), undone.error());
    }
    return made.error();
  }
  // Past the commit the new state stands, so a failure here is reported but the change still
  // counts as made.
  if (auto finished = Finish(change, *road, reached); !finished) {
    platform.report("msiexec: finish the change: " + finished.error().Message() +
                    " (the next installation finishes it)");
  }
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
