// Writes decoded records back as the node would send them, so that the
// fuzz targets can check that what decodes reads back the same.
#pragma once

#include <nlohmann/json.hpp>

#include "nodeclient/nodeclient.h"

namespace nodeclient::fuzz {

// Empty fields are written as "" rather than left out. The nested braces become a JSON object
// because each inner list is a pair that starts with a string.
inline nlohmann::json RunJSON(const RunSummary& r) {
  return {{"runId", r.runId},           {"workflowId", r.workflowId},     {"status", r.status},
          {"startedAt", r.startedAt},   {"finishedAt", r.finishedAt},     {"triggerType", r.triggerType},
          {"triggerLabel", r.triggerLabel}, {"failingStep", r.failingStep}};
}

inline nlohmann::json StatusJSON(const StatusResponse& s) {
  return {{"apiVersion", s.apiVersion},     {"capabilities", s.capabilities}, {"minHubVersion", s.minHubVersion},
          {"nodeVersion", s.nodeVersion},   {"serviceUptimeSec", s.serviceUptimeSec},
          {"journal", {{"available", s.journal.available}, {"schemaVersion", s.journal.schemaVersion}}},
          {"dataDir", s.dataDir}};
}

inline nlohmann::json RunsJSON(const RunsSummaryResponse& r) {
  // Starts as an explicit array, since a default json value is null and would stay null when there
  // are no workflows.
  nlohmann::json workflows = nlohmann::json::array();
  for (const auto& w : r.workflows) {
    // An unset lastRun must go out as null; an object with empty fields would read back as a set
    // optional, and the record would no longer compare equal.
    workflows.push_back({{"workflowId", w.workflowId}, {"name", w.name},
                         {"lastRun", w.lastRun ? RunJSON(*w.lastRun) : nlohmann::json(nullptr)}});
  }
  nlohmann::json recent = nlohmann::json::array();
  for (const auto& run : r.recent) recent.push_back(RunJSON(run));
  return {{"workflows", workflows}, {"recent", recent}};
}

inline nlohmann::json FactsJSON(const FactsResponse& f) {
  return {{"workflowCount", f.workflowCount}, {"firstRunAt", f.firstRunAt}, {"lastRunAt", f.lastRunAt}};
}

}  // namespace nodeclient::fuzz
