// One full node-health classification (account, service and software
// probes, the authenticated dial and the status request, the receipt)
// against the bare physical work of the same status request: connect,
// write and read over the same socket of the same stand-in node, in the
// same run. Prints the ratio of the two mean times; target: at most 2; exits
// 1 above it.
//
//   bench/nodehealth/run.sh [--benchmark_min_time=2]   (as the bench account, 5
//   repetitions in turns: the ratio of their medians)
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "nodeclient/http.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"
#include "platform/testing/tempdir.h"
#include "platform/unixsocket.h"
#include "zevkonode/process.h"
#include "bench/node_machine.h"

namespace {

// The stand-in node with its default script.
struct Fixture : bench::NodeMachine {
  Fixture() : bench::NodeMachine(nlohmann::json::object()) {}
};

Fixture& Shared() { return bench::Shared<Fixture>(); }

void BareExchange(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string request = nodeclient::http::GetRequest("/v1/status", "unix");
  auto ctx = context::Context::Background();
  char buffer[16 << 10];
  for (auto _ : state) {
    auto fd = platform::DialUnix(ctx, f.node->socket());
    if (!fd || !platform::WriteAllTo(ctx, fd->get(), request)) {
      state.SkipWithError("the node did not take the request");
      return;
    }
    std::size_t total = 0;
    while (true) {
      auto n = platform::ReadSome(ctx, fd->get(), buffer, sizeof buffer);
      if (!n) {
        state.SkipWithError("the node's answer broke off");
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
}

void HealthClassification(benchmark::State& state) {
  Fixture& f = Shared();
  auto client = nodeclient::Client::New({nodeclient::WithSocketPath(f.node->socket().string())});
  auto health = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); },
                                       f.root / "receipt.json");
  for (auto _ : state) {
    auto snapshot = health->Refresh();
    if (snapshot.state != nodehealth::kStateHealthy) {
      state.SkipWithError(("not healthy: " + snapshot.state + ": " + snapshot.reason).c_str());
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }
}

}  // namespace

BENCHMARK(BareExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(HealthClassification)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return bench::RunRatioOnNode<Fixture>(argc, argv, "ratio health classification / bare exchange",
                                        "HealthClassification", "BareExchange", 2.0);
}
