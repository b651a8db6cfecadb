/*
 * Takes one update through the steps of a FlowPlatform and joins whatever fails into a single
 * error. Run proves the transaction, takes the lock, opens the recorder and makes the copy, then
 * passes its own working record to completeWindowsUpdate, which publishes, installs and
 * relaunches. Nothing can be recorded before the recorder is open; from then until the installer
 * step, failures go through fail, which records first and relaunches second. Each OnExit guard is
 * declared right after its resource, so leaving Run closes the log store, removes the copy, closes
 * the recorder and releases the lock last.
 */
#include "flow/flow.h"

#include <optional>
#include <utility>

#include "platformsteps/replacement_lock.h"

namespace updaterflow {

namespace {

namespace fs = std::filesystem;
using appupdate::Transaction;
using MaybeError = std::optional<errors::Error>;

// Runs an exit action when the run leaves its scope; actions set up later
// run first.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  // Calling an empty std::function throws, and a throw out of a destructor ends the process, so an
  // unset action is skipped.
  ~OnExit() {
    if (action_) action_();
  }
  // A copied guard would run its action twice, for example releasing the same lock again.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

// Dereferences the joined result, so at least one member must hold an error; callers pass their
// cause first.
errors::Error Joined(std::initializer_list<MaybeError> members) { return *errors::Join(std::vector(members)); }

template <class F>
MaybeError Step(F&& step) {
  return errors::ErrOf(step());
}

// The cause first, then what recording and the relaunch said; the relaunch
// runs even when recording failed.
errors::Error failBeforeReplacement(errors::Error cause, const std::function<MaybeError()>& record,
                                    const std::function<MaybeError()>& relaunch) {
  auto recorded = record();
  auto relaunched = relaunch();
  return Joined({std::move(cause), recorded, relaunched});
}

}  // namespace

errors::Result<void> completeWindowsUpdate(const context::Context& ctx, Transaction* transaction,
                                           const UpdateInstaller* installer, const fs::path& program,
                                           const RecordFunc& record) {
  // Checked before anything is published. No relaunch is tried here, because relaunch or the
  // program path may be the very thing that is missing.
  if (transaction == nullptr || installer == nullptr || !installer->install || !installer->relaunch || !record ||
      program.empty()) {
    return ErrDependenciesIncomplete;
  }
  auto relaunch = [&] { return Step([&] { return installer->relaunch(ctx, program); }); };
  // Published before the installer runs, so an updater killed during the installation leaves
  // "replacing" behind. If publishing fails, nothing is installed.
  if (auto replacing = record(transaction, appupdate::stateReplacing); !replacing) {
    return Joined({replacing.error(), relaunch()});
  }
  auto installed = installer->install(ctx, *transaction, program);
  if (!installed) {
    transaction->failureStage = "msi-install";
    // An error that carries its own stage and code replaces the general "msi-install"; otherwise
    // failureCode stays as it was.
    if (const auto* failed = errors::As<updaterinstall::ReplacementError>(installed.error())) {
      transaction->failureStage = failed->Stage;
      transaction->failureCode = failed->Code;
    }
    auto recorded = Step([&] { return record(transaction, appupdate::stateFailed); });
    return Joined({installed.error(), recorded, relaunch()});
  }
  // Set before the loop so that both records published there carry it.
  transaction->restartRequired = installed->RestartRequired;
  // If "installed" cannot be published, "awaiting-confirmation" is not tried, but the program is
  // still started.
  for (auto next : {appupdate::stateInstalled, appupdate::stateAwaitingConfirmation}) {
    if (auto recorded = record(transaction, next); !recorded) return Joined({recorded.error(), relaunch()});
  }
  if (transaction->restartRequired) return errors::Ok();
  if (auto started = installer->relaunch(ctx, program); !started) {
    transaction->failureStage = "relaunch";
    (void)record(transaction, appupdate::stateFailed);
    return started.error();
  }
  return errors::Ok();
}

errors::Result<void> Run(const context::Context& ctx, const std::vector<std::string>& args,
                         const FlowPlatform& platform) {
  if (args.size() != 1) return ErrOneIdentifier;
  // A copy a killed updater left would otherwise stay until an update got
  // as far as the lock again; every run clears it.
  if (platform.removeLeftovers) platform.removeLeftovers();
  const std::string& id = args.front();
  // Uses the platform's own relaunch, since the program path is not known yet;
  // completeWindowsUpdate uses the installer's, which takes the path.
  auto relaunch = [&] { return Step([&] { return platform.relaunch(ctx); }); };

  auto transactions = platform.transactionRoot(id);
  if (!transactions) return Joined({transactions.error(), relaunch()});
  auto key = platform.trustAnchor();
  if (!key) return Joined({key.error(), relaunch()});
  Transaction working;
  if (auto loaded = platform.load(*transactions, id, *key, &working); !loaded) {
    return Joined({loaded.error(), relaunch()});
  }

  auto lock = platform.acquireLock();
  if (!lock) {
    // The updater that holds the lock starts the program itself.
    if (errors::Is(lock.error(), platformsteps::ErrReplacementActive)) return lock.error();
    // With any other lock failure no running updater is known to start the program, so this one
    // does.
    return Joined({lock.error(), relaunch()});
  }
  OnExit releaseLock(*lock);

  auto recorder = platform.stateRecorder();
  if (!recorder) return Joined({recorder.error(), relaunch()});
  OnExit closeStore(recorder->close);
  // Publishes failureStage as it stands in working, so a caller sets it before calling.
  auto fail = [&](errors::Error cause) {
    return failBeforeReplacement(
        std::move(cause), [&] { return Step([&] { return recorder->record(&working, appupdate::stateFailed); }); },
        relaunch);
  };

  // The protected copy: from its proof until the installer is done, the
  // package that is checked and installed is this file.
  std::optional<ProtectedCopy> copy;
  {
    auto destination = platform.protectedArtifactPath(working);
    if (!destination) {
      working.failureStage = "protected-copy";
      return fail(destination.error());
    }
    auto made = platform.copyVerified(*destination, *key, working);
    if (!made) {
      working.failureStage = "protected-copy";
      return fail(made.error());
    }
    copy = std::move(*made);
    // Set only once the copy exists; the installer receives this record.
    working.protectedStageFile = destination->string();
  }
  OnExit removeCopy(copy->remove);

  if (auto waited = platform.waitForExit(ctx); !waited) {
    working.failureStage = "wait-for-exit";
    return fail(waited.error());
  }

  auto program = platform.programPath();
  if (!program) return fail(program.error());
  auto log = platform.installerLog(id);
  if (!log) {
    working.failureStage = "protected-state";
    return fail(log.error());
  }
  OnExit closeLogStore(log->close);
  auto installer = platform.installer(log->path, copy->unchanged);
  // The result is held back so that the log is finished after a failed installation too; both
  // errors are joined below.
  auto completed = completeWindowsUpdate(ctx, &working, &installer, *program, recorder->record);
  auto finished = log->finish();
  if (auto joined = errors::Join({errors::ErrOf(completed), errors::ErrOf(finished)})) return *joined;
  return errors::Ok();
}

}  // namespace updaterflow
