// One checklist refresh against the stand-in node whose status, runs and
// facts routes answer after 100, 200 and 300 ms, against curl fetching the
// slowest route alone from the same node in the same run. The readers run
// at once, so a refresh should take about as long as the slowest; prints
// the ratio of the two mean times (target: at most 1.2; exits 1 above it).
//
//   bench/guidance/run.sh [--benchmark_min_time=3]
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "guidance/guidance.h"
#include "journey/store.h"
#include "nodeclient/nodeclient.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "zevkonode/process.h"
#include "bench/node_machine.h"

namespace {

nlohmann::json Delayed(int ms) { return nlohmann::json::array({{{"delayMs", ms}}}); }

// The stand-in node with each route slowed.
struct Fixture : bench::NodeMachine {
  Fixture()
      : bench::NodeMachine({
            {"workflows", {{{"workflowId", "w1"}, {"name", "Backup"}}}},
            {"recent", {{{"runId", "r1"}, {"workflowId", "w1"}, {"status", "succeeded"},
                         {"startedAt", "2026-01-01T10:00:00Z"}, {"triggerType", "manual"}}}},
            {"routes",
             {{"/v1/status", Delayed(100)}, {"/v1/runs/summary", Delayed(200)}, {"/v1/facts", Delayed(300)}}},
        }) {}
};

Fixture& Shared() { return bench::Shared<Fixture>(); }

void CurlSlowestRoute(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto run = platform::RunProcess(context::Context::Background(), "/usr/bin/curl",
                                    {"-sf", "--unix-socket", f.node->socket().string(), "http://unix/v1/facts"});
    if (!run || run->exitCode != 0) {
      state.SkipWithError("curl could not fetch the facts");
      return;
    }
    benchmark::DoNotOptimize(run->output);
  }
}

void ChecklistRefresh(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = nodeclient::Client::New({nodeclient::WithSocketPath(f.node->socket().string())});
  std::shared_ptr<nodehealth::Service> health = nodehealth::NewService(
      [client](const context::Context& ctx) { return client.Status(ctx); }, f.root / "receipt.json");
  auto activity = std::make_shared<nodeactivity::Service>(nodeactivity::NewService(client));
  guidance::Service checklist(guidance::Config{
      .health = [health] { return health->Refresh(); },
      .activity = [activity] { return activity->Refresh(); },
      .facts = [client](const context::Context& ctx) { return client.Facts(ctx); },
      .store = std::make_shared<journey::Store>(f.root / "onboarding.json"),
      .now = context::SystemClock(),
  });
  for (auto _ : state) {
    auto snapshot = checklist.Refresh();
    if (!snapshot.Steps || !snapshot.Steps->at(0).Done || !snapshot.Steps->at(3).Done) {
      state.SkipWithError("the refresh did not read the node");
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }
}

}  // namespace

BENCHMARK(CurlSlowestRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChecklistRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::RunRatioOnNode<Fixture>(argc, argv, "ratio checklist refresh / curl of the slowest route",
                                        "ChecklistRefresh", "CurlSlowestRoute", 1.2);
}
