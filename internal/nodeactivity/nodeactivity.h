// What the Zevko node's workflows did lately, for the user.
//
// Refresh asks the node for its status and its runs summary at once, each
// on a thread of its own, under one 6 s deadline of its own, and turns the
// answers into one Snapshot: whether run history can be shown and, when it
// can, one entry per workflow and up to 20 recent runs with display
// outcomes. No failure leaves the service: a node that cannot be read, an
// unavailable journal or a failed runs request each become a state with
// its sentence, and a request whose thread cannot be made runs on the
// caller's thread instead, under the same deadline. Only the last snapshot is kept; any number of threads may
// call at once, and overlapping refreshes each store a whole snapshot (the
// later store wins).
//
//   auto client = nodeclient::Client::New();
//   nodeactivity::Service activity = nodeactivity::NewService(client);
//   nodeactivity::Snapshot now = activity.Refresh();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "nodeclient/nodeclient.h"

namespace nodeactivity {

inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateEmpty = "empty";
inline constexpr std::string_view kStateUnreadable = "unreadable";
inline constexpr std::string_view kStateJournalUnavailable = "journal-unavailable";
inline constexpr std::string_view kStateNodeUnavailable = "node-unavailable";

inline constexpr std::size_t activityLimit = 20;
inline constexpr std::chrono::seconds defaultRefreshDeadline{6};

struct WorkflowActivity {
  std::string workflowId;
  std::string name;
  bool hasRun = false;
  std::string lastOutcome;
  std::string lastAt;
  friend bool operator==(const WorkflowActivity&, const WorkflowActivity&) = default;
};

struct RecentRun {
  std::string runId;
  std::string workflowId;
  std::string workflowName;
  bool workflowDeleted = false;
  std::string outcome;
  std::string startedAt;
  std::string finishedAt;
  std::string triggerLabel;
  std::string failingStep;
  friend bool operator==(const RecentRun&, const RecentRun&) = default;
};

struct Snapshot {
  std::string state;  // empty before the first refresh
  std::string reason;
  std::vector<WorkflowActivity> workflows;
  std::vector<RecentRun> recent;
  std::string checkedAt;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Keys in the order of the records; the lists are always JSON lists.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);
void to_json(nlohmann::json& j, const Snapshot& snapshot);

// "Failed", "Running", "Succeeded", "Interrupted" for the node's exact
// status words, "Unknown" for anything else.
std::string operatorOutcome(std::string_view status);

// The snapshot of one refresh from what the two requests gave.
Snapshot buildSnapshot(const errors::Result<nodeclient::StatusResponse>& status,
                       const errors::Result<nodeclient::RunsSummaryResponse>& runs, context::Time now);

using StatusFetcher = std::function<errors::Result<nodeclient::StatusResponse>(const context::Context&)>;
using RunsFetcher = std::function<errors::Result<nodeclient::RunsSummaryResponse>(const context::Context&, int limit)>;

class Service {
 public:
  Service(StatusFetcher status, RunsFetcher runs, std::shared_ptr<const context::Clock> now,
          std::chrono::nanoseconds refresh_deadline, context::ThreadStarter threads = context::SystemThreads());

  // Reads the node, stores and gives the new snapshot. Never fails.
  Snapshot Refresh() const;
  // The last stored snapshot, without reading the node.
  Snapshot State() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The system clock and the 6 s deadline.
Service NewService(StatusFetcher status, RunsFetcher runs);
// Both requests through one control client.
Service NewService(const nodeclient::Client& client);

}  // namespace nodeactivity
