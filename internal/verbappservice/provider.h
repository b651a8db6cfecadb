// The provider of one desktop app of lifecycle kind "verbs-v1": what the
// program knows about the app, kept under one mutex, and the operations the
// app hub drives: observe (single flight), look up the latest release in
// the background, install or repair, open, check for updates, update and
// uninstall. Install, update and uninstall hold the change lock for the app
// (one change of a managed product at a time, across processes) and are
// bounded by their own limits whatever context the caller gives; opening
// holds only the app's own lease.
//
// The mutex guards only the state; it is taken for short times and never
// held while a verb, the installer, the remover, the release previewer,
// the change lock or the logger runs, so Snapshot never waits for any of
// them. An observation notes the generation at which it began and is
// dropped when an operation began or ended since, or while one runs, so a
// slow observation never overwrites what an operation established.
//
//   auto provider = TRY(verbappservice::New({.Descriptor = *appdescriptor::Lookup("saxel"), ...}));
//   auto row = provider->Install(ctx);
//   row = provider->Snapshot();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appdescriptor/appdescriptor.h"
#include "appinstall/appinstall.h"
#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "producthub/records.h"
#include "seam/errors/errors.h"
#include "verbapp/runner.h"
#include "verbappservice/collaborators.h"
#include "verbappservice/state.h"
#include "zevkomutation/coordinator.h"

namespace verbappservice {

// What one observation of the installed app found.
struct Observation {
  // When the observation began.
  context::Time At{};
  std::string Truth{};
  std::string Installation{};
  // The status record the app reported; none when no valid one was read.
  std::optional<verbapp::Status> Status{};
  // The version verb's answer; empty when it was not read.
  std::string Version{};
  // How the observation ended; empty when it succeeded.
  std::string FailureKind{};
};

inline const errors::Error ErrNotOffered = errors::New("verbappservice: app is not a compiled verbs-v1 app");
inline const errors::Error ErrBlocked = errors::New("verbappservice: app is blocked");
inline const errors::Error ErrIncomplete = errors::New("verbappservice: provider dependencies are incomplete");

// The background latest-release check's own limit.
inline constexpr context::Duration latestCheckTimeout = std::chrono::seconds(60);
// The limits of the changes, whatever context the caller gives: a server
// that stops sending or a prompt left open must not keep the row busy and
// the change lock held until the program ends.
inline constexpr context::Duration installTimeout = std::chrono::minutes(30);
inline constexpr context::Duration updateTimeout = std::chrono::minutes(30);
inline constexpr context::Duration uninstallTimeout = std::chrono::minutes(45);
// How long a change that went on past its operation's limit is waited for
// before the app is observed again all the same.
inline constexpr context::Duration settleTimeout = std::chrono::hours(2);

struct Config {
  // Must equal the compiled registry's copy.
  appdescriptor::Descriptor Descriptor;
  // Empty: "production".
  std::string Channel;
  std::shared_ptr<verbappservice::Runner> Runner;
  std::shared_ptr<verbappservice::Installer> Installer;
  std::shared_ptr<verbappservice::Remover> Remover;
  appinstall::PreviewerFactory NewPreviewer;
  // The change lock; the null coordinator counts as absent.
  zevkomutation::Coordinator Lock;
  // Names the holder when the lock is held by someone who recorded none
  // ("zevko" while this program changes Zevko); may be absent.
  std::function<std::string()> ExternalHolder;
  // Whether the app is installed at its entry point; default: the path
  // names an existing regular file.
  std::function<bool(const std::filesystem::path&)> Installed;
  // Default: the system clock. It stamps observations and runs the latest
  // check's limit; the changes' limits run on the caller's context's clock.
  std::shared_ptr<const context::Clock> Clock;
  // One diagnostic line; default: the process-wide logger.
  std::function<void(std::string_view line)> Log;
  bool AllowBlocked = false;
  // Makes the latest check's task; default: std::thread.
  context::ThreadStarter Threads;
  // Returns once no change of the machine is under way any more (the
  // installer's busy lock is free), or with its context's end. An install,
  // update or uninstall cut at its own limit has stopped waiting, while
  // msiexec or the elevated helper may still change the machine: once this
  // returns, the app is observed again, on a task of its own, so the row
  // shows what the change left. Meanwhile the row shows the failure of the
  // cut operation (needs-attention) and what the observation at the cut
  // found. Absent: an operation is observed only as it ends.
  std::function<errors::Result<void>(const context::Context&)> ChangeSettled;
};

class Provider : public std::enable_shared_from_this<Provider> {
  struct Key {};

 public:
  Provider(Key, Config cfg, appdescriptor::Descriptor desc);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The operations the app hub calls. Each runs on the caller's task and
  // returns the row; only the latest check runs on a task of its own.

  // Observes the app, then looks up the latest release.
  producthub::AppSnapshot CheckForUpdates(const context::Context& ctx);
  const std::string& ID() const { return desc_.AppID; }
  // Installs, or repairs, the latest release.
  producthub::AppSnapshot Install(const context::Context& ctx);
  // Starts the app; takes only the app's own lease.
  producthub::AppSnapshot Open(const context::Context& ctx);
  // Observes the app, one observation at a time; while an operation runs
  // it answers at once.
  producthub::AppSnapshot Refresh(const context::Context& ctx);
  // The current row; observes nothing and waits for nothing but the mutex.
  producthub::AppSnapshot Snapshot() const;
  // Starts the background latest-release check unless one or an operation
  // runs, and returns at once.
  producthub::AppSnapshot StartLatestCheck();
  // Removes the app, and its data when purging.
  producthub::AppSnapshot Uninstall(const context::Context& ctx, bool purge);
  // Updates to the latest release when it is newer.
  producthub::AppSnapshot Update(const context::Context& ctx);

  // Blocks until no latest check runs or d has passed; true when none runs.
  bool waitLatestCheckIdle(context::Duration d) const;

  // Stores an observation unless it is stale: with a starting generation,
  // it is dropped while an operation runs or once the generation moved.
  // The failure is left to the caller.
  void record(const Observation& observed, std::optional<std::uint64_t> startedAt);
  // Sets (an empty kind clears) the failure and clears the holder, unless
  // an operation runs; gives the row as it then is.
  producthub::AppSnapshot setFailure(std::string_view kind);
  // Ends an operation's work while its lease is still held: observes the
  // app once more (always recorded), keeps the operation's failure kind or
  // else the observation's, and gives the row as it will be once the
  // operation is closed, already idle.
  producthub::AppSnapshot finishOperation(const context::Context& ctx, std::string_view kind);

  // A lifecycle operation begins: running, the operation word, a new
  // generation, no failure or holder. Gives the new generation.
  std::uint64_t beginOperation(std::string_view operation);
  // The operation is closed: idle, and the generation raised again.
  void endOperation();
  bool isRunning() const;
  std::uint64_t generation() const;

 private:
  friend errors::Result<std::shared_ptr<Provider>> New(Config cfg);
  struct RefreshSignal;

  void store(const Observation& observed);
  // Observes the app once (status, then version) and records the result,
  // dropped as record drops it; gives the observation's failure kind.
  std::string observe(const context::Context& ctx, std::optional<std::uint64_t> startedAt);
  Observation look(const context::Context& ctx);
  producthub::AppSnapshot ensureObserved(const context::Context& ctx);
  std::string resolveLatest(const context::Context& ctx, std::optional<std::uint64_t> startedAt,
                            hubupdate::LatestRelease& found);
  void checkLatest(std::uint64_t startedAt);
  std::string confirmVersion(const context::Context& ctx, const std::string& wanted);

  // Observes the app again, on a task of its own, once the change that an
  // operation cut at its limit left running has ended.
  void followChange();
  void observeSettled(std::uint64_t startedAt);

  // Runs a change: begin, work under its limit, finish, end.
  producthub::AppSnapshot operate(const context::Context& ctx, std::string_view operation, context::Duration limit,
                                  const std::function<std::string(const context::Context&)>& work);

  // The change-lock glue.
  struct Begun {
    std::optional<zevkomutation::Lease> lease;
    producthub::AppSnapshot row;
  };
  Begun begin(std::string_view operation);
  producthub::AppSnapshot refuseBusy(const errors::Error& err);
  void releaseLease(const zevkomutation::Lease& lease);
  void end(const zevkomutation::Lease& lease);

  void logVerb(std::string_view verb, std::string_view kind, const errors::Error& err);
  void logRemoval(std::string_view kind, const errors::Error& err);
  template <class... A>
  void logf(std::string_view format, A&&... args) const {
    cfg_.Log(errors::Sprintf(format, std::forward<A>(args)...));
  }

  const Config cfg_;
  const appdescriptor::Descriptor desc_;
  // Guards st_, the refresh signal and the latest check's end. A leaf:
  // nothing else is locked or called while it is held.
  mutable std::mutex mu_;
  State st_;
  // The refresh under way, when there is one; its waiters share it.
  std::shared_ptr<RefreshSignal> refreshDone_;
  mutable std::condition_variable latestIdle_;
};

// A provider for a compiled verbs-v1 app: ErrNotOffered for a descriptor
// that is not the registry's copy or not verbs-v1, ErrBlocked for a
// blocked one unless admitted, ErrIncomplete without a collaborator.
errors::Result<std::shared_ptr<Provider>> New(Config cfg);

}  // namespace verbappservice
