/*
 * Reads a node's status and recent runs side by side and boils the two answers down to one
 * snapshot for display. Service::Refresh starts both requests, waits for both and hands the
 * results, errors included, to buildSnapshot, which picks one state and fills the lists just when
 * that state is ready. The snapshot is stored under the mutex of Core and also returned; State
 * copies the stored one. Copies of a Service share one Core, so a refresh through one is seen
 * through the others.
 */
#include "nodeactivity/nodeactivity.h"

#include <system_error>
#include <thread>
#include <unordered_map>

#include "seam/timefmt/timefmt.h"

namespace nodeactivity {

namespace {

constexpr std::string_view kReasonNodeUnavailable = "This node's status is shown above.";
constexpr std::string_view kReasonJournalUnavailable = "Recent run history isn't available from this node yet.";
constexpr std::string_view kReasonUnreadable = "Couldn't load recent run activity from this node.";
constexpr std::string_view kReasonEmpty = "No runs yet.";

Snapshot emptySnapshot(std::string_view state, std::string_view reason, std::string checked_at) {
  Snapshot s;
  s.state = state;
  s.reason = reason;
  s.checkedAt = std::move(checked_at);
  return s;
}

}  // namespace

std::string operatorOutcome(std::string_view status) {
  if (status == "failed") return "Failed";
  if (status == "running") return "Running";
  if (status == "succeeded") return "Succeeded";
  if (status == "interrupted") return "Interrupted";
  return "Unknown";
}

Snapshot buildSnapshot(const errors::Result<nodeclient::StatusResponse>& status,
                       const errors::Result<nodeclient::RunsSummaryResponse>& runs, context::Time now) {
  std::string checked_at = timefmt::FormatSeconds(now);
  // The order of these checks is the order of precedence. The status must hold a value before its
  // journal field is read, and a runs error counts only once the journal is known to be available.
  // Either list alone gets past the last check: one workflow that never ran gives a ready
  // snapshot.
  if (!status) return emptySnapshot(kStateNodeUnavailable, kReasonNodeUnavailable, checked_at);
  if (!status->journal.available) return emptySnapshot(kStateJournalUnavailable, kReasonJournalUnavailable, checked_at);
  if (!runs) return emptySnapshot(kStateUnreadable, kReasonUnreadable, checked_at);
  if (runs->workflows.empty() && runs->recent.empty()) return emptySnapshot(kStateEmpty, kReasonEmpty, checked_at);

  Snapshot s;
  s.state = kStateReady;
  s.checkedAt = checked_at;
  // A workflow id named twice takes the later name.
  std::unordered_map<std::string, std::string> names;
  // Given w1 "Old name" and then w1 "Backup", this map keeps "Backup", while the loop below still
  // makes an entry for both, each with its own name.
  for (const auto& workflow : runs->workflows) names[workflow.workflowId] = workflow.name;
  s.workflows.reserve(runs->workflows.size());
  for (const auto& workflow : runs->workflows) {
    WorkflowActivity entry{workflow.workflowId, workflow.name, false, "", ""};
    if (workflow.lastRun) {
      entry.hasRun = true;
      entry.lastOutcome = operatorOutcome(workflow.lastRun->status);
      entry.lastAt = workflow.lastRun->startedAt;
    }
    s.workflows.push_back(std::move(entry));
  }
  // An answer may hold more runs than were asked for: of 25 the first 20 are kept, in the order
  // given, without sorting.
  std::size_t count = std::min(runs->recent.size(), activityLimit);
  s.recent.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& run = runs->recent[i];
    auto name = names.find(run.workflowId);
    // A failed lookup, not an empty name, marks the workflow as deleted, so a listed workflow with
    // an empty name is still shown as existing.
    s.recent.push_back(RecentRun{run.runId, run.workflowId, name != names.end() ? name->second : "",
                                 name == names.end(), operatorOutcome(run.status), run.startedAt, run.finishedAt,
                                 run.triggerLabel, run.failingStep});
  }
  return s;
}

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  // A default-made JSON value is null, so the explicit object() and array() calls are what make an
  // empty list come out as []. Keys are written in the order they are set here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  j["reason"] = s.reason;
  j["workflows"] = nlohmann::ordered_json::array();
  for (const auto& w : s.workflows) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["workflowId"] = w.workflowId;
    entry["name"] = w.name;
    entry["hasRun"] = w.hasRun;
    entry["lastOutcome"] = w.lastOutcome;
    entry["lastAt"] = w.lastAt;
    j["workflows"].push_back(std::move(entry));
  }
  j["recent"] = nlohmann::ordered_json::array();
  for (const auto& r : s.recent) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["runId"] = r.runId;
    entry["workflowId"] = r.workflowId;
    entry["workflowName"] = r.workflowName;
    entry["workflowDeleted"] = r.workflowDeleted;
    entry["outcome"] = r.outcome;
    entry["startedAt"] = r.startedAt;
    entry["finishedAt"] = r.finishedAt;
    entry["triggerLabel"] = r.triggerLabel;
    entry["failingStep"] = r.failingStep;
    j["recent"].push_back(std::move(entry));
  }
  j["checkedAt"] = s.checkedAt;
  return j;
}

// Plain nlohmann::json sorts its keys, so the order set by ToJSON is lost here.
void to_json(nlohmann::json& j, const Snapshot& snapshot) { j = nlohmann::json(ToJSON(snapshot)); }

struct Service::Core {
  Core(StatusFetcher status_in, RunsFetcher runs_in, std::shared_ptr<const context::Clock> now_in,
       std::chrono::nanoseconds deadline_in, context::ThreadStarter threads_in)
      : status(std::move(status_in)),
        runs(std::move(runs_in)),
        now(std::move(now_in)),
        refresh_deadline(deadline_in),
        threads(threads_in ? std::move(threads_in) : context::SystemThreads()) {}

  // The request on a thread of its own, or, when no thread can be made, on
  // the caller's: then the thread given back is not joinable.
  std::thread startOrRun(const std::function<void()>& request) const {
    try {
      return threads(request);
    } catch (const std::system_error&) {
      // Blocks until the request has answered. If this is the runs request, the status request
      // starts only afterwards, with what is left of the shared deadline.
      request();
      return {};
    }
  }

  // Fixed at construction.
  const StatusFetcher status;
  const RunsFetcher runs;
  const std::shared_ptr<const context::Clock> now;
  const std::chrono::nanoseconds refresh_deadline;
  const context::ThreadStarter threads;

  // Guards last only; it is never held while the node is read, and no
  // other lock is taken under it.
  mutable std::mutex mu;
  Snapshot last;
};

Service::Service(StatusFetcher status, RunsFetcher runs, std::shared_ptr<const context::Clock> now,
                 std::chrono::nanoseconds refresh_deadline, context::ThreadStarter threads)
    : core_(std::make_shared<Core>(std::move(status), std::move(runs), std::move(now), refresh_deadline,
                                   std::move(threads))) {}

Snapshot Service::Refresh() const {
  // A deadline of the refresh's own, whoever calls.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), core_->refresh_deadline);
  std::optional<errors::Result<nodeclient::RunsSummaryResponse>> runs;
  // The tasks write to locals of this function by reference, so both must be joined before those
  // are read or go out of scope. Each task has its own copy of ctx.
  std::thread runs_task =
      core_->startOrRun([&, ctx = ctx] { runs.emplace(core_->runs(ctx, static_cast<int>(activityLimit))); });
  std::optional<errors::Result<nodeclient::StatusResponse>> status;
  std::thread status_task = core_->startOrRun([&, ctx = ctx] { status.emplace(core_->status(ctx)); });
  // A request that ran on this thread left an unjoinable thread object, and joining that would
  // throw.
  if (status_task.joinable()) status_task.join();
  if (runs_task.joinable()) runs_task.join();
  // Both optionals are set by now, each with an answer or an error. The clock is read after the
  // waits, so checkedAt marks the end of the requests, not their start.
  Snapshot snapshot = buildSnapshot(*status, *runs, core_->now->Now());
  {
    std::lock_guard lock(core_->mu);
    core_->last = snapshot;
  }
  cancel();
  return snapshot;
}

Snapshot Service::State() const {
  // The returned copy is made before the lock is released, so it cannot mix two snapshots.
  std::lock_guard lock(core_->mu);
  return core_->last;
}

Service NewService(StatusFetcher status, RunsFetcher runs) {
  return Service(std::move(status), std::move(runs), context::SystemClock(), defaultRefreshDeadline);
}

Service NewService(const nodeclient::Client& client) {
  // Captured by value because the service outlives this call and a reference to client could
  // dangle.
  return NewService([client](const context::Context& ctx) { return client.Status(ctx); },
                    [client](const context::Context& ctx, int limit) { return client.RunsSummary(ctx, limit); });
}

}  // namespace nodeactivity
