// Times the whole verified install of a signed MSI served over HTTPS from
// 127.0.0.1 (resolve, download, authenticate, custody, signer and identity
// check, msiexec stand-in, commit) against the same work done by standard
// tools in the same run: curl download, sha256sum, osslsigncode verify and
// msiextract. Rounds alternate so that machine noise falls on both alike;
// the best time of each counts. Prints the times and the ratio; exits 1
// when it exceeds the target.
//   install_bench MSIEXEC_STANDIN [MIB] [ROUNDS] [TARGET]
// With INSTALL_BENCH_PHASES set, every round also prints its trace: for
// each phase of the install, each program the install runs (the PowerShell
// check, answered in this process, and msiexec) and each tool, the wall time
// and the processor time spent in this process and in the programs it ran.
// Processor time is what to compare on a loaded machine.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "install/install_adapters.h"
#include "msifixture/msifixture.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "bench/msi_machine.h"
#include "bench/served_install.h"
#include "bench/target.h"
#include "bench/toolbox.h"

namespace {

using bench::Clock;
using bench::Seconds;

double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and processor time from one mark to the next, printed per step.
class Trace {
 public:
  explicit Trace(bool on) : on_(on) { mark(); }
  // Ends the current step, printed under its name, and begins the next.
  void step(const std::string& next) {
    const auto wall = Clock::now();
    const double self = CpuSeconds(RUSAGE_SELF), children = CpuSeconds(RUSAGE_CHILDREN);
    if (on_) {
      std::fprintf(stderr, "  %-44s wall %.3fs  cpu here %.3fs  children %.3fs\n", name_.c_str(),
                   std::chrono::duration<double>(wall - wall_).count(), self - self_, children - children_);
    }
    wall_ = wall, self_ = self, children_ = children;
    name_ = next;
  }
  void begin(const std::string& name) {
    name_ = name;
    mark();
  }
  const std::string& name() const { return name_; }

 private:
  void mark() {
    wall_ = Clock::now();
    self_ = CpuSeconds(RUSAGE_SELF);
    children_ = CpuSeconds(RUSAGE_CHILDREN);
  }
  bool on_;
  std::string name_;
  Clock::time_point wall_;
  double self_ = 0, children_ = 0;
};

// The program's runner, with each run a step of the trace.
class TracedRunner final : public zevkoinstall::Runner {
 public:
  TracedRunner(std::shared_ptr<zevkoinstall::Runner> inner, Trace*& trace) : inner_(std::move(inner)), trace_(trace) {}
  errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    const std::string name = std::filesystem::path(program).filename().string();
    std::string around;
    if (trace_ != nullptr) {
      around = trace_->name();
      trace_->step("  " + name);
    }
    auto result = inner_->Run(ctx, program, args);
    if (trace_ != nullptr) trace_->step(around + " (after " + name + ")");
    return result;
  }

 private:
  std::shared_ptr<zevkoinstall::Runner> inner_;
  Trace*& trace_;
};

void Check(const errors::Result<void>& ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", what, ok.error().Message().c_str());
    std::exit(1);
  }
}

// Runs a standard tool; it must succeed.
void Tool(Trace& trace, const std::string& program, const std::vector<std::string>& args) {
  trace.begin(program);
  bench::Tool(program, args);
  trace.step("");
}

}  // namespace

int main(int argc, char** argv) {
  const auto run = bench::StartInstallRun(argc, argv);
  if (!run) return 2;
  const auto& root = run->machine.root;

  // The package: one file of incompressible bytes, signed and time-stamped.
  const std::string payload = bench::IncompressibleBytes(run->mib);
  msifixture::Package package;
  package.Version = "1.2.3";
  package.Files = {{"zevko.exe", payload}};
  Check(run->authority->Build(package, root / "unsigned.msi"), "build");
  Check(run->authority->Sign(root / "unsigned.msi", root / "signed.msi"), "sign");
  const std::string msi = bench::ReadFile(root / "signed.msi");

  auto server = releaseserver::Server::Start();
  if (!server) return 1;
  auto key = *releaseserver::SigningKey::Generate("release-test-v1");
  releaseserver::Release release;
  release.version = "1.2.3";
  release.package = msi;
  releaseserver::Publication pub;
  pub.signer = key;
  pub.generation = 2;
  pub.releases = {release};
  auto published = (*server)->Publish(pub);
  if (!published) return 1;
  const std::string url = published->packages.at(0).url;

  auto [settings, runner] = bench::InstallFrom(**server, key, run->authority->caFile(), root.path());
  Trace* current = nullptr;
  settings.runner = std::make_shared<TracedRunner>(runner, current);
  const bool tracing = std::getenv("INSTALL_BENCH_PHASES") != nullptr;

  double ours = 1e30, tools = 1e30;
  for (int i = 0; i < run->rounds; ++i) {
    // A machine without the product and a user without install state.
    run->machine.Clear();
    std::filesystem::create_directories(root / "roaming");
    if (tracing) std::fprintf(stderr, "round %d: install\n", i + 1);
    Trace trace(tracing);
    current = tracing ? &trace : nullptr;
    // Each event ends the step before it: the preparation, then each phase.
    escalate::ProgressCallback phases;
    if (tracing) {
      phases = [&](const zevkoinstall::ProgressEvent& e) {
        trace.step(e.Status == "running" ? e.Phase : "clean-up");
      };
    }
    auto start = Clock::now();
    trace.begin("preparation");
    auto result = gui::platformZevkoRunnerWith(context::Context::Background(), phases, settings);
    ours = std::min(ours, Seconds(start));
    trace.step("");
    current = nullptr;
    if (result.code != 0) return std::fprintf(stderr, "install: %s\n", result.error->Message().c_str()), 1;

    std::filesystem::remove_all(root / "tools");
    std::filesystem::create_directories(root / "tools/out");
    const std::string file = (root / "tools/package.msi").string();
    if (tracing) std::fprintf(stderr, "round %d: tools\n", i + 1);
    start = Clock::now();
    const auto traced = [&](const std::string& program, const std::vector<std::string>& args) {
      Tool(trace, program, args);
    };
    bench::InstallByHand(traced, root.path(), url, file, run->authority->caFile(), root / "tools/out");
    tools = std::min(tools, Seconds(start));
  }
  const double ratio = ours / tools;
  std::printf("package %d MiB  install %.3fs  curl+sha256sum+osslsigncode+msiextract %.3fs\n", run->mib, ours, tools);
  return bench::WithinTarget("ratio install / the tools", ratio, run->target) ? 0 : 1;
}
