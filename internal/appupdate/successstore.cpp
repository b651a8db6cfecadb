#include "appupdate/successstore.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "appupdate/elevatedrecord.h"
#include "appupdate/handover.h"
#include "appupdate/privatefiles.h"
#include "appupdate/transaction.h"
#include "appupdate/updateerrors.h"
#include "semver/semver.h"
#include "logging/logging.h"
#include "platform/filelock.h"
#include "platform/files.h"

namespace appupdate {

namespace {

namespace fs = std::filesystem;

// Failure stage of an update that was installed and whose only fault was
// starting the new version again.
constexpr std::string_view relaunchStage = "relaunch";

struct Candidate {
  fs::path folder;
  Transaction record;
  std::optional<errors::Error> adoptionError;
};

// Any process of the user can rewrite a record that was told back into one
// still to be told, and the administrators' result behind it stays as it
// was: the record alone would tell the same outcome at every start. What
// was told is therefore also marked by a file of its own in the
// transaction's folder, which no rewrite of the record touches.
bool toldBefore(const fs::path& folder) {
  std::error_code ec;
  auto status = fs::symlink_status(folder / toldMarkName, ec);
  return status.type() != fs::file_type::not_found;
}

errors::Result<void> markTold(const fs::path& folder) {
  auto mark = createPrivateFile(folder / toldMarkName);
  if (!mark && !errors::Is(mark.error(), platform::ErrExist)) return mark.error();
  return errors::Ok();
}

// The record of folder, when it is one of ours that is still to be told.
std::optional<Transaction> readCandidate(const fs::path& folder) {
  if (!isLowerHex(folder.filename().string(), 16)) return std::nullopt;
  if (!requirePrivateDirectory(folder)) return std::nullopt;
  if (toldBefore(folder)) return std::nullopt;
  auto bytes = readPrivateRegularFile(folder / transactionFileName, transactionRecordLimit);
  if (!bytes) return std::nullopt;
  Transaction record;
  if (!unmarshalStrict(*bytes, record)) return std::nullopt;
  if (record.id != folder.filename().string() || record.failureReported) return std::nullopt;
  if (record.schemaVersion != transactionSchemaVersion) {
    // Its keys may mean more than this version knows; rewriting it would
    // lose them.
    logging::Printf("quorvantide: self-update: transaction %s has schema version %d and is left as it is", record.id,
                    record.schemaVersion);
    return std::nullopt;
  }
  return record;
}

// The states only the updater reaches. The program never writes them into
// the user's record itself (it takes them over together with
// failureReported or as "succeeded"), so in the user's record they are
// only as true as the administrators' result that backs them.
bool updaterState(std::string_view state) {
  return state == stateReplacing || state == stateInstalled || state == stateAwaitingConfirmation ||
         state == stateFailed;
}

bool adoptable(std::string_view state) { return state == stateVerified || updaterState(state); }

// Rule A: installed, the old version still runs until Windows restarts.
bool restartPending(const Transaction& t, std::string_view current) {
  return t.state == stateAwaitingConfirmation && t.restartRequired && t.installedVersion == current;
}
// Rule D: installed and running. An update the updater recorded as
// installed but was killed before it recorded the end is just as installed
// once its target version runs.
bool confirmed(const Transaction& t, std::string_view current) {
  return (t.state == stateAwaitingConfirmation || t.state == stateInstalled) && t.targetVersion == current;
}
// Installed and running, though the updater could not start it again: the
// user's own start is the confirmation. "failed" cannot become "succeeded",
// so the record is acknowledged instead.
bool installedButNotRelaunched(const Transaction& t, std::string_view current) {
  return t.state == stateFailed && t.failureStage == relaunchStage && t.targetVersion == current;
}
// Rule B: handed over, and no confirmed outcome.
bool incomplete(const Transaction& t, std::string_view current) {
  return t.state != stateAwaitingConfirmation && t.state != stateSucceeded && t.replacementRequested &&
         (current == t.installedVersion || current == t.targetVersion);
}
// Rule C: the updater failed and the old version runs.
bool failedBefore(const Transaction& t, std::string_view current) {
  return t.installedVersion == current && t.state == stateFailed;
}

// An attempt from before the running version to before it: whatever became
// of it (an updater that never ran, a failure nobody was told of), the
// program has since moved past both its versions, so it has nothing left
// to tell and its package can never be installed.
bool overtaken(const Transaction& t, std::string_view current) {
  auto pastInstalled = semver::Compare(current, t.installedVersion);
  auto pastTarget = semver::Compare(current, t.targetVersion);
  return pastInstalled && pastTarget && *pastInstalled > 0 && *pastTarget > 0;
}

errors::Result<void> acknowledge(Candidate& c) {
  c.record.failureReported = true;
  TRY(replaceTransactionRecord(c.folder, c.record));
  TRY(markTold(c.folder));
  (void)removeConsumedArtifact(c.folder, c.record.stageFile);
  return errors::Ok();
}

// Once an update from a version is confirmed, the other attempts from that
// version can never be installed: acknowledged silently, packages removed.
// Another attempt that installed the same version (one that waited for a
// restart, then a retry) is the same change, told once.
void acknowledgeSuperseded(std::vector<Candidate>& candidates, const Candidate& done) {
  for (auto& c : candidates) {
    if (&c == &done || c.record.installedVersion != done.record.installedVersion) continue;
    if (c.record.state == stateSucceeded) continue;
    if (c.record.state == stateAwaitingConfirmation && c.record.targetVersion != done.record.targetVersion) continue;
    (void)acknowledge(c);
  }
}

StartupOutcome reconcile(std::vector<Candidate>& candidates, std::string_view current, const fs::path& root) {
  for (auto& c : candidates) {
    if (restartPending(c.record, current)) return {c.record.targetVersion, true, ErrRestartRequired};
    if (confirmed(c.record, current)) {
      // "installed" reaches "succeeded" through the step the updater did
      // not record; only the final state is written.
      if (c.record.state == stateInstalled) (void)advanceTransaction(c.record, stateAwaitingConfirmation);
      if (auto advanced = AdvanceTransactionState(root, &c.record, stateSucceeded); !advanced) {
        return {"", false, advanced.error()};
      }
      // The record already says "succeeded", so this start tells it in any
      // case; without the mark only a rewrite of the record could repeat it.
      if (auto marked = markTold(c.folder); !marked) {
        logging::Printf("quorvantide: self-update: mark transaction %s as told: %s", c.record.id,
                        marked.error().Message());
      }
      (void)removeConsumedArtifact(c.folder, c.record.stageFile);
      acknowledgeSuperseded(candidates, c);
      return {std::string(current), true, std::nullopt};
    }
    if (installedButNotRelaunched(c.record, current)) {
      if (auto done = acknowledge(c); !done) return {"", false, done.error()};
      acknowledgeSuperseded(candidates, c);
      return {std::string(current), true, std::nullopt};
    }
  }
  for (auto& c : candidates) {
    if (overtaken(c.record, current)) (void)acknowledge(c);
  }
  for (auto& c : candidates) {
    // A hand-over another instance is still running is told at a later
    // start, once that instance has gone.
    if (incomplete(c.record, current) && !handOverRunningElsewhere(c.folder)) {
      std::optional<errors::Error> failure = ErrPreviousUpdateFailed;
      if (c.adoptionError) failure = errors::Join(ErrPreviousUpdateFailed, *c.adoptionError);
      if (auto done = acknowledge(c); !done) {
        failure = errors::Errorf("%w: acknowledge incomplete receipt: %v", ErrPreviousUpdateFailed, done.error());
      }
      return {"", false, failure};
    }
    if (failedBefore(c.record, current)) {
      if (auto done = acknowledge(c); !done) {
        return {"", false,
                errors::Errorf("%w: acknowledge prior update receipt: %v", ErrPreviousUpdateFailed, done.error())};
      }
      return {"", false, ErrPreviousUpdateFailed};
    }
  }
  return {};
}

}  // namespace

StartupOutcome FileSuccessStore::Consume(std::string_view current) const {
  auto held = platform::OpenFolderNoFollow(Root);
  if (!held) {
    // Something that is not a folder in its place (the system says "not a
    // folder" as it says "no such folder") is a fault to report, not the
    // absence of any update.
    std::error_code ec;
    const bool present = fs::symlink_status(Root, ec).type() != fs::file_type::not_found && !ec;
    if (errors::Is(held.error(), platform::ErrNotExist) && !present) return {};
    return {"", false, errors::Errorf("appupdate: list transactions %s: %v", Root.string(), held.error())};
  }
  auto lockFile = platform::OpenAt(held->get(), reconcileLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!lockFile) return {"", false, lockFile.error()};
  // Held until the decisions are written; the system drops it with the
  // process, so a killed instance never blocks the next start.
  if (auto locked = platform::LockRange(lockFile->get(), platform::LockMode::kExclusive, 0, 0); !locked) {
    return {"", false, locked.error()};
  }

  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(Root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return {"", false, errors::Errorf("appupdate: list transactions %s: %s", Root.string(), ec.message())};
  }
  std::sort(names.begin(), names.end(), std::greater<>());

  std::vector<Candidate> candidates;
  for (const auto& name : names) {
    auto record = readCandidate(Root / name);
    if (!record || record->state == stateSucceeded) continue;
    Candidate c{Root / name, *record, std::nullopt};
    // Every outcome not yet confirmed is taken from the updater first, so
    // that no rule acts on what the updater has since recorded otherwise.
    bool backed = false;
    if (!ElevatedRoot.empty() && adoptable(c.record.state)) {
      auto adoption = adoptElevatedOutcome(ElevatedRoot, c.record);
      c.record = adoption.record;
      c.adoptionError = adoption.error;
      backed = !adoption.error;
    }
    // The user's own record may have been rewritten by any process of the
    // user: an updater's state that no matching administrators' result
    // backs is a hand-over without a result, never a success or a restart.
    if (!backed && updaterState(c.record.state)) c.record.state = std::string(stateVerified);
    candidates.push_back(std::move(c));
  }
  return reconcile(candidates, current, Root);
}

errors::Result<void> removeConsumedArtifact(const fs::path& folder, std::string_view stageFile) {
  if (stageFile.empty() || stageFile == "." || stageFile == ".." ||
      fs::path(stageFile).filename().string() != stageFile) {
    return errors::New("appupdate: invalid staged artifact path");
  }
  auto path = folder / stageFile;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return errors::Ok();
    return errors::Errorf("appupdate: inspect staged artifact %s: %s", path.string(), ec.message());
  }
  if (status.type() != fs::file_type::regular || !privateModeOK(path)) {
    return errors::New("appupdate: staged artifact is unsafe");
  }
  if (!fs::remove(path, ec) && ec) return errors::Errorf("appupdate: remove staged artifact: %s", ec.message());
  return errors::Ok();
}

}  // namespace appupdate
