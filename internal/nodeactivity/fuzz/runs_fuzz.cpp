// Any bytes as a runs summary: decoded or refused, never a crash; what
// decodes writes back to the same record and becomes an activity snapshot
// of at most 20 runs, one entry per workflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodeactivity/nodeactivity.h"
#include "nodeclient/detail.h"
#include "nodeclient/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto runs = nodeclient::detail::decodeRunsSummary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!runs) return 0;
  auto again = nodeclient::detail::decodeRunsSummary(nodeclient::fuzz::RunsJSON(*runs).dump());
  if (!again || !(*again == *runs)) std::abort();
  nodeclient::StatusResponse status;
  status.journal.available = true;
  auto snapshot = nodeactivity::buildSnapshot(status, *runs, context::Time{});
  if (snapshot.recent.size() > nodeactivity::activityLimit) std::abort();
  if (snapshot.state == nodeactivity::kStateReady && snapshot.workflows.size() != runs->workflows.size()) std::abort();
  nodeactivity::ToJSON(snapshot).dump();
  return 0;
}
