// A machine state of its own for the benchmarks that ask the stand-in node:
// the node registered as the Zevko service and running as this user, with
// the given script; and the main of such a benchmark, which judges the
// ratio of two of its benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "platform/testing/tempdir.h"
#include "zevkonode/process.h"

namespace bench {

struct NodeMachine {
  explicit NodeMachine(const nlohmann::json& script) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", root.path().c_str(), 1);
    passwd* p = ::getpwuid(::geteuid());
    const std::string me = p != nullptr ? p->pw_name : "";
    node = std::make_unique<zevkonode::testing::NodeProcess>(
        root.path(), script, std::vector<std::string>{"--register", "--account", me},
        std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + root.path().string()});
  }
  platform::testing::TempDir root;
  std::unique_ptr<zevkonode::testing::NodeProcess> node;
};

// The one machine of a benchmark program, a NodeMachine of type Machine,
// made on first use and kept for every benchmark.
template <class Machine>
Machine& Shared() {
  static Machine machine;
  return machine;
}

// The main of a benchmark program on Shared<Machine>(): starts the node
// after the benchmark options are read, runs the benchmarks asked for and
// gives the exit status: 1 when the node did not start, else the verdict on
// the ratio of `ours` over `base` (RatioReporter::Verdict).
template <class Machine>
int RunRatioOnNode(int argc, char** argv, const char* figure, const std::string& ours, const std::string& base,
                   double target) {
  benchmark::Initialize(&argc, argv);
  if (!Shared<Machine>().node->ready()) {
    std::fprintf(stderr, "the stand-in node did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.Verdict(figure, ours, base, target);
  benchmark::Shutdown();
  Shared<Machine>().node->Stop();
  return status;
}

}  // namespace bench
