// onboarding_run: one install run of the onboarding flow in a process of
// its own, over the real state file and change lock, for the tests that
// kill a run in each stage and that run two programs on one file.
//
//   onboarding_run <folder> <stop>
//
// The truth comes from <folder>/truth ("absent", "starting", "healthy",
// "unknown", anything else a probe failure), read at every probe. <stop>
// names where the run stops until <folder>/go exists: "probe" (in the first
// probe, nothing written yet), "installing" (inside the package install),
// "confirming" (in the readiness probe) or "none". On stopping it prints
// "at <stop>" on its standard output. The final snapshot's stage and reason
// are printed last, one per line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "journey/service.h"

namespace {

std::filesystem::path folder;
std::string stop;

void stopHere(const std::string& where) {
  if (where != stop) return;
  std::printf("at %s\n", where.c_str());
  std::fflush(stdout);
  while (!std::filesystem::exists(folder / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class FileProbe final : public journey::TruthProbe {
 public:
  errors::Result<journey::Truth> Probe(const context::Context&) const override {
    stopHere(++calls_ == 1 ? "probe" : "confirming");
    std::ifstream in(folder / "truth");
    std::string word;
    in >> word;
    if (word == "absent") return journey::Truth{true, false, false, false};
    if (word == "starting") return journey::Truth{true, true, false, false};
    if (word == "healthy") return journey::Truth{true, true, true, true};
    if (word == "unknown") return journey::Truth{};
    return std::unexpected(errors::New("health unavailable"));
  }

 private:
  mutable int calls_ = 0;
};

class HeldInstaller final : public journey::ProgressivePackageInstaller {
 public:
  errors::Result<journey::InstallResult> Install(const context::Context& ctx) const override {
    return InstallWithProgress(ctx, nullptr);
  }
  errors::Result<journey::InstallResult> InstallWithProgress(const context::Context&,
                                                             const journey::ProgressCallback& progress) const override {
    if (progress) progress({"application_installation", "running", "", false});
    stopHere("installing");
    if (progress) progress({"application_installation", "completed", "", true});
    return journey::InstallResult{"confirming"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: onboarding_run <folder> <stop>\n");
    return 2;
  }
  folder = argv[1];
  stop = argv[2];
  journey::Service flow(journey::ServiceDeps{std::make_shared<journey::Store>(folder / "onboarding.json"),
                                             std::make_shared<FileProbe>(), std::make_shared<HeldInstaller>(), nullptr,
                                             nullptr, zevkomutation::Coordinator(folder / "onboarding.lock")});
  journey::Snapshot s = flow.RunInstallation(context::Context::Background(), nullptr);
  std::printf("%s\n%s\n", s.Stage.c_str(), s.Reason.c_str());
  return 0;
}
