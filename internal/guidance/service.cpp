/*
 * Builds the checklist by asking three readers at once on threads of their own, waiting for them
 * under one deadline, and joining what came with the stored onboarding state. The result is kept
 * as the last snapshot, which the writing calls also change. Those calls save to the store first
 * and touch the snapshot only when the save worked. One mutex guards the snapshot and the write
 * counters, and it is not held while readers run or the store is used, so a refresh compares
 * counters at its end to notice writes that overtook it.
 */
#include <condition_variable>
#include <system_error>
#include <thread>

#include "guidance/steps.h"
#include "journey/state.h"
#include "logging/logging.h"

namespace guidance {
namespace {

// Where the three readers of one refresh put what they give. The readers'
// tasks share it with the refresh, so a reader that answers after the
// refresh returned writes into memory it still owns.
struct Answers {
  std::mutex mu;
  std::condition_variable arrived;
  // A slot still empty when the wait ends means that reader has not answered.
  std::optional<nodehealth::Snapshot> health;
  std::optional<nodeactivity::Snapshot> activity;
  // Two layers: the optional tells whether the reader answered, the result whether the fetch
  // worked.
  std::optional<errors::Result<nodeclient::FactsResponse>> facts;
  int count = 0;  // at most three

  template <class T>
  void put(std::optional<T>& slot, T value) {
    {
      std::lock_guard lock(mu);
      slot = std::move(value);
      ++count;
    }
    arrived.notify_all();
  }
};

// Runs task on a thread of its own; when no thread can be started, runs
// failed instead, at once, so the refresh need not wait for an answer that
// cannot come.
void startReader(std::function<void()> task, const std::function<void()>& failed) {
  // The thread is detached because joining a slow reader would hold the refresh past its deadline.
  // The fallback is a separate callable since the task has already been moved from when the
  // constructor throws.
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    failed();
  }
}

const errors::Error ErrNoStore = errors::New("guidance: onboarding state store unavailable");

}  // namespace

Service::Service(Config config) : config_(std::move(config)) {}

context::Time Service::now() const {
  return config_.now ? config_.now->Now() : context::SystemClock()->Now();
}

Snapshot Service::Refresh() {
  std::uint64_t writesBefore = 0;
  {
    // Taken before anything is read, so a later write can be told by its higher number. With 4
    // noted here, a dismissal during the refresh gets number 5 and wins over what the file gave.
    std::lock_guard lock(mu_);
    writesBefore = writes_;
  }
  // The context lets the facts reader stop by itself. The health and activity readers take no
  // context, so the wait below needs the deadline too.
  auto [ctx, release] = context::WithTimeout(context::Context::Background(), config_.refreshTimeout);
  const auto deadline = std::chrono::steady_clock::now() + config_.refreshTimeout;
  auto answers = std::make_shared<Answers>();

  // A missing reader still puts a default snapshot, because the wait counts three answers and
  // would otherwise last until the deadline.
  startReader(
      [answers, probe = config_.health] { answers->put(answers->health, probe ? probe() : nodehealth::Snapshot{}); },
      [&] { answers->put(answers->health, nodehealth::Snapshot{}); });
  startReader(
      [answers, probe = config_.activity] {
        answers->put(answers->activity, probe ? probe() : nodeactivity::Snapshot{});
      },
      [&] { answers->put(answers->activity, nodeactivity::Snapshot{}); });
  // The task holds its own copy of the context, as it may outlive this call.
  startReader(
      [answers, ctx = ctx, fetch = config_.facts] {
        errors::Result<nodeclient::FactsResponse> facts =
            fetch ? fetch(ctx) : errors::Result<nodeclient::FactsResponse>(std::unexpected(
                                     errors::New("guidance: no facts reader")));
        answers->put(answers->facts, std::move(facts));
      },
      [&] {
        answers->put(answers->facts, errors::Result<nodeclient::FactsResponse>(
                                         std::unexpected(errors::New("guidance: facts reader could not start"))));
      });

  nodehealth::Snapshot health;
  nodeactivity::Snapshot activity;
  nodeclient::FactsResponse facts;
  std::optional<errors::Error> factsErr;
  {
    // The slots are copied under the lock, since a late reader may still be filling its own.
    // Health or activity that came in time is used even when another reader is late.
    std::unique_lock lock(answers->mu);
    const bool all = answers->arrived.wait_until(lock, deadline, [&] { return answers->count == 3; });
    if (answers->health) health = *answers->health;
    if (answers->activity) activity = *answers->activity;
    if (!all) {
      // Past the deadline the facts count as failed even when they came.
      factsErr = context::DeadlineExceeded;
    } else if (*answers->facts) {
      // With all three counted the slot is filled: the first star opens the optional, the second
      // the result.
      facts = **answers->facts;
    } else {
      factsErr = answers->facts->error();
    }
  }
  release();

  const context::Time at = now();
  journey::State state;
  // Read after the wait, so that writes made while the readers ran are mostly in the file already.
  errors::Result<journey::State> loaded =
      config_.store ? config_.store->Load() : errors::Result<journey::State>(std::unexpected(ErrNoStore));
  if (loaded) {
    state = std::move(*loaded);
  } else {
    // An unreadable file does not fail the refresh, and the fresh state is used in memory without
    // being saved.
    logging::Printf("guidance: journey state unreadable, treating as fresh: %v", loaded.error());
    state = journey::Fresh(at);
  }

  Snapshot next;
  next.Steps = buildSteps(health, activity, facts, factsErr, state);
  next.Dismissed = state.GuidanceDismissed;
  next.CheckedAt = journey::timestamp(at);

  // Held until the snapshot is published: a write that takes the lock earlier is merged below, one
  // that takes it later edits the published snapshot itself.
  std::lock_guard lock(mu_);
  // A write that ended after this refresh read the file is newer than
  // what the refresh read.
  if (dismissedWrite_ > writesBefore) next.Dismissed = dismissedWritten_;
  if (editorWrite_ > writesBefore) {
    for (auto& step : *next.Steps) {
      if (step.ID == kStepEditorOpened) setDone(step, editorOpenedWritten_);
    }
  }
  // Worked out after the editor step may have been corrected, or it could contradict the steps.
  next.AllDone = allDone(next.Steps);
  last_ = next;
  return next;
}

Snapshot Service::State() const {
  std::lock_guard lock(mu_);
  return last_;
}

Snapshot Service::Dismiss() { return setDismissed(true, "guidance: could not persist dismissed state: %v"); }

Snapshot Service::Recall() { return setDismissed(false, "guidance: could not persist dismissed state: %v"); }

Snapshot Service::setDismissed(bool dismissed, std::string_view failure_line) {
  journey::Updated updated{};
  if (config_.store) {
    // Changes this one field inside the store's update, leaving onboarding's own fields as the
    // update found them.
    updated = config_.store->Update([dismissed](journey::State& s) -> errors::Result<void> {
      s.GuidanceDismissed = dismissed;
      return errors::Ok();
    });
  } else {
    updated.error = ErrNoStore;
  }
  std::lock_guard lock(mu_);
  if (!updated) {
    // Not saved: the checklist keeps what the file still holds.
    logging::Printf(failure_line, *updated.error);
    return last_;
  }
  // Number and value change under one lock, so a running refresh sees both or neither.
  dismissedWrite_ = ++writes_;
  dismissedWritten_ = dismissed;
  last_.Dismissed = dismissed;
  return last_;
}

Snapshot Service::RecordEditorOpened() {
  const std::string at = journey::timestamp(now());
  journey::Updated updated{};
  if (config_.store) {
    updated = config_.store->Update([&at](journey::State& s) -> errors::Result<void> {
      // The first opening time stays; later calls leave it alone.
      if (s.EditorOpenedAt.empty()) s.EditorOpenedAt = at;
      return errors::Ok();
    });
  } else {
    updated.error = ErrNoStore;
  }
  std::lock_guard lock(mu_);
  if (!updated) {
    logging::Printf("guidance: could not persist editor-opened state: %v", *updated.error);
    return last_;
  }
  // Taken from the state the store gave back, not assumed from the call.
  const bool opened = !updated.state.EditorOpenedAt.empty();
  editorWrite_ = ++writes_;
  editorOpenedWritten_ = opened;
  // Before the first refresh there are no steps to mark; the write number above still lets a
  // refresh under way pick the opening up.
  if (last_.Steps) {
    for (auto& step : *last_.Steps) {
      if (step.ID == kStepEditorOpened) setDone(step, opened);
    }
  }
  last_.AllDone = allDone(last_.Steps);
  return last_;
}

}  // namespace guidance
