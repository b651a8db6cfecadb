// The checklist of a new user's first steps with Zevko: get the node
// running, open the editor, create a first workflow, run it.
//
// The Service is a read model. Refresh asks three readers of the node at
// once (health, activity and the node's facts) under one deadline of its
// own, reads the onboarding state file and rebuilds the four steps. Only
// two fields of that file belong to the checklist (the dismissal and the
// editor's first opening); each write changes its own field through the
// store's Update, never a whole record, so onboarding's fields stay as
// onboarding wrote them. No failure leaves the service: readers that fail
// leave their steps open, and the three "guidance: " log lines are the only
// reports.
//
//   guidance::Service checklist({.health = ..., .activity = ..., .facts = ...,
//                                .store = store, .now = context::SystemClock()});
//   guidance::Snapshot s = checklist.Refresh();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "journey/store.h"
#include "nodeactivity/nodeactivity.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"
#include "seam/errors/errors.h"

namespace guidance {

inline constexpr std::chrono::seconds defaultRefreshTimeout{8};

inline constexpr std::string_view kStepNodeRunning = "node-running";
inline constexpr std::string_view kStepEditorOpened = "editor-opened";
inline constexpr std::string_view kStepWorkflowExists = "workflow-exists";
inline constexpr std::string_view kStepFirstRunSucceeded = "first-run-succeeded";

struct Step {
  std::string ID;
  std::string Title;
  bool Done = false;
  std::string Action;  // empty once the step is done
  friend bool operator==(const Step&, const Step&) = default;
};

struct Snapshot {
  // The four steps in their fixed order; none before the first refresh.
  std::optional<std::vector<Step>> Steps;
  bool AllDone = false;
  bool Dismissed = false;
  std::string CheckedAt;  // UTC, whole seconds, "Z"; empty before the first refresh
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Every key always written, in the records' order: a Step as id, title,
// done, action; a Snapshot as steps (null before the first refresh),
// allDone, dismissed, checkedAt.
nlohmann::ordered_json ToJSON(const Step& step);
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

using HealthProbe = std::function<nodehealth::Snapshot()>;
using ActivityProbe = std::function<nodeactivity::Snapshot()>;
using FactsFetcher = std::function<errors::Result<nodeclient::FactsResponse>(const context::Context&)>;

struct Config {
  HealthProbe health;
  ActivityProbe activity;
  FactsFetcher facts;
  // The onboarding state file; none reads as a fresh record and fails every write.
  std::shared_ptr<const journey::StateStore> store;
  std::shared_ptr<const context::Clock> now;  // the system clock when empty
  std::chrono::nanoseconds refreshTimeout = defaultRefreshTimeout;
};

// The steps for what the readers gave. A facts error leaves the workflow
// step open and lets the first-run step fall back on the recent runs.
std::vector<Step> buildSteps(const nodehealth::Snapshot& health, const nodeactivity::Snapshot& activity,
                             const nodeclient::FactsResponse& facts, const std::optional<errors::Error>& factsErr,
                             const journey::State& state);

// Every method may run on its own task, also overlapping another. The
// service's mutex guards the last snapshot only and is never held while a
// reader runs or the state file is used.
class Service {
 public:
  explicit Service(Config config);

  // Probes, reads the onboarding state and rebuilds the steps. Never writes
  // the file. Waits at most refreshTimeout; readers still running then
  // finish on their own and what they give is dropped.
  Snapshot Refresh();
  // The last snapshot, unchanged.
  Snapshot State() const;
  // Records that the checklist is (no longer) dismissed. After a failed
  // write the last snapshot is returned unchanged.
  Snapshot Dismiss();
  Snapshot Recall();
  // Records the editor's first opening (a later opening keeps the first
  // time) and marks the editor step done.
  Snapshot RecordEditorOpened();

 private:
  Snapshot setDismissed(bool dismissed, std::string_view failure_line);
  context::Time now() const;

  const Config config_;
  mutable std::mutex mu_;  // guards everything below
  Snapshot last_;
  // Successful writes, counted, and the count at the last write of each
  // field with what it wrote: a refresh that read the file before one of
  // them keeps the written field rather than its older reading.
  std::uint64_t writes_ = 0;
  std::uint64_t dismissedWrite_ = 0;
  bool dismissedWritten_ = false;
  std::uint64_t editorWrite_ = 0;
  bool editorOpenedWritten_ = false;
};

}  // namespace guidance
