// What the next run does with the change a run left: finishes or undoes
// the journal's change, sets aside a journal that is none of ours and
// settles the machine as its records show it, sweeps staging folders no
// change owns.
#include <optional>
#include <utility>
#include <vector>

#include "msiexecstandin/change.h"
#include "msiexecstandin/change_steps.h"
#include "msiexecstandin/layout.h"
#include "msiexecstandin/road.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"

namespace msiexecstandin::detail {

namespace {

namespace fs = std::filesystem;

// The staging folders directly in Program Files.
errors::Result<std::vector<fs::path>> stagingFolders(const Road& road) {
  std::vector<fs::path> stagings;
  if (road.fd() < 0) return stagings;
  for (const auto& name : TRY(platform::ListFolderAt(road.fd(), road.programFiles().native()))) {
    if (name.starts_with(kStagingPrefix)) stagings.push_back(road.programFiles() / name);
  }
  return stagings;
}

// Without a journal the records are what the machine shows: each recorded
// product's file that waits in a staging folder (a removal cut off before
// its record was forgotten) goes back to its place, and the product's
// services that do not run (stopped for a change that never ended) are
// started. A service that does not start is reported; it does not stop the
// run, or a broken service would stop every change.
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
      if (auto started = StartServiceIfStopped(service.name); !started) {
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
  if (auto named = CheckJournalPaths(*change, programFiles); !named) {
    return setAside(errors::Errorf("journal of the change is refused: %v", named.error()));
  }
  return std::optional(std::move(*change));
}

// Staging folders that no journal owns were left by a run killed before
// its change began.
void sweepStaging(const Road& road) {
  auto stagings = stagingFolders(road);
  if (!stagings) return;
  for (const auto& staging : *stagings) (void)RemoveStaging(road, staging.native());
}

}  // namespace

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
      TRY(Finish(*change, road, nullptr));
    } else {
      TRY(Undo(*change, road));
    }
  }
  sweepStaging(road);
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
