/*
 * Turns the readers' answers and the stored onboarding state into the four checklist steps, and
 * renders steps and snapshots as JSON. One table holds the ids, titles and actions, and both
 * building a step and marking it later go through the same setter, so a step's flag and its action
 * text stay in agreement.
 */
#include "guidance/steps.h"

#include <array>

namespace guidance {
namespace {

struct StepText {
  std::string_view id;
  std::string_view title;
  std::string_view action;
};

// The four steps, in the order the checklist shows them.
constexpr std::array<StepText, 4> kSteps{{
    {kStepNodeRunning, "Get your Zevko node running", "Install Zevko and get it running - see the status above."},
    {kStepEditorOpened, "Open the Zevko editor", "Open the Zevko editor"},
    {kStepWorkflowExists, "Create your first workflow", "Build a workflow in the editor"},
    {kStepFirstRunSucceeded, "Run your first workflow", "Trigger or run your workflow in the editor"},
}};

// A first run counts whatever its outcome, once it has one.
bool hasFinishedRun(const nodeactivity::Snapshot& activity) {
  for (const auto& run : activity.recent) {
    if (run.outcome == "Failed" || run.outcome == "Succeeded" || run.outcome == "Interrupted") return true;
  }
  return false;
}

}  // namespace

void setDone(Step& step, bool done) {
  step.Done = done;
  // Cleared first, so a done step carries no action and an id missing from the table ends with an
  // empty one.
  step.Action.clear();
  if (done) return;
  for (const auto& text : kSteps) {
    if (text.id == step.ID) step.Action = std::string(text.action);
  }
}

bool allDone(const std::optional<std::vector<Step>>& steps) {
  if (!steps || steps->empty()) return false;
  for (const auto& step : *steps) {
    if (!step.Done) return false;
  }
  return true;
}

nlohmann::ordered_json ToJSON(const Step& step) {
  nlohmann::ordered_json j;
  j["id"] = step.ID;
  j["title"] = step.Title;
  j["done"] = step.Done;
  j["action"] = step.Action;
  return j;
}

nlohmann::ordered_json ToJSON(const Snapshot& snapshot) {
  nlohmann::ordered_json j;
  // Steps not yet checked become null, which a reader of the JSON can tell from an empty array.
  if (snapshot.Steps) {
    j["steps"] = nlohmann::ordered_json::array();
    for (const auto& step : *snapshot.Steps) j["steps"].push_back(ToJSON(step));
  } else {
    j["steps"] = nullptr;
  }
  j["allDone"] = snapshot.AllDone;
  j["dismissed"] = snapshot.Dismissed;
  j["checkedAt"] = snapshot.CheckedAt;
  return j;
}

std::vector<Step> buildSteps(const nodehealth::Snapshot& health, const nodeactivity::Snapshot& activity,
                             const nodeclient::FactsResponse& facts, const std::optional<errors::Error>& factsErr,
                             const journey::State& state) {
  // Failed facts leave the workflow step open, while the run step can still be done through the
  // recent activity.
  const bool factsRead = !factsErr.has_value();
  // Entry i belongs to row i of the table, so a reordered table needs the same change here. A
  // healthy node with failed facts, an unopened editor and one failed run gives true, false,
  // false, true.
  const std::array<bool, 4> done{
      health.state == "healthy",
      !state.EditorOpenedAt.empty(),
      factsRead && facts.workflowCount > 0,
      (factsRead && !facts.firstRunAt.empty()) || hasFinishedRun(activity),
  };
  std::vector<Step> steps;
  steps.reserve(kSteps.size());
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    Step step{std::string(kSteps[i].id), std::string(kSteps[i].title), false, ""};
    setDone(step, done[i]);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace guidance
