// Decoding of the node's answers.
#include "nodeclient/detail.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace nodeclient::detail {

namespace {

using Json = nlohmann::json;

// The records themselves nest four levels at most (answer, list, workflow, lastRun), so the limit
// leaves ample room for unknown keys while bounding what a hostile or broken body can make the
// parser descend into.
constexpr int maxJSONDepth = 64;

// The common entry of all four decoders. Repeated keys are refused because otherwise the parser
// would have to pick one of two values silently. The value is moved out since a member of a local
// is not moved on return by itself, and a copy would duplicate the whole tree.
errors::Result<Json> readStrict(std::string_view body) {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kRefuse;
  policy.max_depth = maxJSONDepth;
  auto doc = TRY(strictjson::Read(body, policy));
  return std::move(doc.value);
}

// Each element through read; a null or missing list is empty.
template <class T, class F>
errors::Result<std::vector<T>> list(const Json& object, std::string_view key, F read) {
  std::vector<T> out;
  const Json* value = strictjson::Member(object, key);
  if (value == nullptr || value->is_null()) return out;
  TRY(strictjson::ExpectArray(*value, key));
  out.reserve(value->size());
  // The first element that fails ends the whole list with its error; no shortened list is
  // returned. The order of the array is kept.
  for (const Json& element : *value) out.push_back(TRY(read(element)));
  return out;
}

// The field argument serves only the object check, so that its error can tell a workflow's
// "lastRun" from an entry of "recent".
errors::Result<RunSummary> runSummary(const Json& v, std::string_view field) {
  TRY(strictjson::ExpectObject(v, field));
  RunSummary run;
  run.runId = TRY(strictjson::String(v, "runId"));
  run.workflowId = TRY(strictjson::String(v, "workflowId"));
  run.status = TRY(strictjson::String(v, "status"));
  run.startedAt = TRY(strictjson::String(v, "startedAt"));
  run.finishedAt = TRY(strictjson::String(v, "finishedAt"));
  run.triggerType = TRY(strictjson::String(v, "triggerType"));
  run.triggerLabel = TRY(strictjson::String(v, "triggerLabel"));
  run.failingStep = TRY(strictjson::String(v, "failingStep"));
  return run;
}

errors::Result<WorkflowRuns> workflowRuns(const Json& v) {
  TRY(strictjson::ExpectObject(v, "workflows"));
  WorkflowRuns workflow;
  workflow.workflowId = TRY(strictjson::String(v, "workflowId"));
  workflow.name = TRY(strictjson::String(v, "name"));
  // Null and a missing key both leave lastRun empty. Any other value goes to runSummary, and its
  // failure fails the entire answer.
  if (const Json* last = strictjson::Member(v, "lastRun"); last != nullptr && !last->is_null()) {
    workflow.lastRun = TRY(runSummary(*last, "lastRun"));
  }
  return workflow;
}

}  // namespace

// Like the other decoders, fills a local record and leaves at the first TRY that fails, so a
// half-filled one never reaches the caller.
errors::Result<StatusResponse> decodeStatus(std::string_view body) {
  Json v = TRY(readStrict(body));
  TRY(strictjson::ExpectObject(v, "status"));
  StatusResponse out;
  out.apiVersion = TRY(strictjson::String(v, "apiVersion"));
  // List elements have no key of their own, hence AsString on the element itself, with the list's
  // name passed along.
  out.capabilities = TRY(list<std::string>(v, "capabilities", [](const Json& e) {
    return strictjson::AsString(e, "capabilities");
  }));
  out.minHubVersion = TRY(strictjson::String(v, "minHubVersion"));
  out.nodeVersion = TRY(strictjson::String(v, "nodeVersion"));
  out.serviceUptimeSec = TRY(strictjson::Int64(v, "serviceUptimeSec"));
  // A missing journal keeps the defaults, available false and an empty version. A null is not
  // skipped here as it is for lists and lastRun, but goes to the object check.
  if (const Json* journal = strictjson::Member(v, "journal")) {
    TRY(strictjson::ExpectObject(*journal, "journal"));
    out.journal.available = TRY(strictjson::Bool(*journal, "available"));
    out.journal.schemaVersion = TRY(strictjson::String(*journal, "schemaVersion"));
  }
  out.dataDir = TRY(strictjson::String(v, "dataDir"));
  return out;
}

errors::Result<RunsSummaryResponse> decodeRunsSummary(std::string_view body) {
  Json v = TRY(readStrict(body));
  TRY(strictjson::ExpectObject(v, "runs summary"));
  RunsSummaryResponse out;
  out.workflows = TRY(list<WorkflowRuns>(v, "workflows", workflowRuns));
  // The lambda supplies the second argument of runSummary; workflowRuns takes one argument and is
  // passed directly.
  out.recent = TRY(list<RunSummary>(v, "recent", [](const Json& e) { return runSummary(e, "recent"); }));
  return out;
}

errors::Result<FactsResponse> decodeFacts(std::string_view body) {
  Json v = TRY(readStrict(body));
  TRY(strictjson::ExpectObject(v, "facts"));
  FactsResponse out;
  out.workflowCount = TRY(strictjson::Int64(v, "workflowCount"));
  out.firstRunAt = TRY(strictjson::String(v, "firstRunAt"));
  out.lastRunAt = TRY(strictjson::String(v, "lastRunAt"));
  return out;
}

errors::Result<UpdateStatusResponse> decodeUpdateStatus(std::string_view body) {
  Json v = TRY(readStrict(body));
  TRY(strictjson::ExpectObject(v, "update status"));
  UpdateStatusResponse out;
  out.id = TRY(strictjson::String(v, "id"));
  out.targetVersion = TRY(strictjson::String(v, "targetVersion"));
  out.targetDigest = TRY(strictjson::String(v, "targetDigest"));
  out.phase = TRY(strictjson::String(v, "phase"));
  // Data of the record and not a failure of the read: an answer that reports a failed update still
  // decodes successfully. Neither it nor phase is compared with known values.
  out.error = TRY(strictjson::String(v, "error"));
  out.startedAt = TRY(strictjson::String(v, "startedAt"));
  out.updatedAt = TRY(strictjson::String(v, "updatedAt"));
  return out;
}

}  // namespace nodeclient::detail
