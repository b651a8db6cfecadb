// Times the verb runner on the stand-in Saxel installed from its signed MSI
// against the same work done directly in the same run:
//   steady: a status verb on the unchanged installed app (its proof cached)
//           against a shell loop running the same file with "status";
//   first:  the first status verb of a new runner (its signature proven)
//           against openssl verifying the same signature plus that direct run.
// Rounds alternate so that machine noise falls on both alike; the best time
// of each counts. Then a status verb printing 1 GiB, with the peak resident
// memory it added against the cap. Prints the times, and each figure
// against its target (bench/target.h); exits 1 naming what missed: a ratio
// above the target, the peak above the cap and a page, or the 1 GiB status
// not refused as too long.
//   verbs_bench MSIEXEC_STANDIN [VERBS] [ROUNDS] [TARGET]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "../msi_machine.h"
#include "../target.h"
#include "../toolbox.h"
#include "appdescriptor/appdescriptor.h"
#include "entrypoint/entrypoint.h"
#include "msifixture/msifixture.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "verbapp/runner.h"
#include "verbappstandin/fixture.h"
#include "verbappstandin/package.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;

int Fail(const char* what, const errors::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

// The peak resident memory of this process since the last reset, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Splits the appended signature off exe: the content and the DER.
bool SplitSignature(const fs::path& exe, const fs::path& content, const fs::path& der) {
  const std::string bytes = bench::ReadFile(exe);
  const std::string marker = "~Module signature appended~\n";
  if (bytes.size() < marker.size() + 12 || bytes.compare(bytes.size() - marker.size(), marker.size(), marker) != 0) {
    return false;
  }
  const std::size_t trailer = bytes.size() - marker.size() - 12;
  std::size_t length = 0;
  for (int i = 8; i < 12; ++i) length = length << 8 | static_cast<unsigned char>(bytes[trailer + i]);
  if (length > trailer) return false;
  std::ofstream(content, std::ios::binary) << bytes.substr(0, trailer - length);
  std::ofstream(der, std::ios::binary) << bytes.substr(trailer - length, length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::ParseArguments(argc, argv, "MSIEXEC_STANDIN", "VERBS", 50, 5, 1.3);
  if (!arguments) return 2;
  const auto& [standin, verbs, rounds, target] = *arguments;

  bench::MsiMachine machine(standin);
  const auto& root = machine.root;
  const auto& system = machine.system;

  auto authority = msifixture::Authority::Create();
  if (!authority) return Fail("authority", authority.error());
  auto msi = verbappstandin::BuildSignedPackage(**authority, "saxel", root / "saxel.msi");
  if (!msi) return Fail("package", msi.error());
  auto install = platform::RunProcess(context::Context::Background(), system / "msiexec.exe", {"/i", msi->string()},
                                      platform::ProcessOptions{.windowsExitCodes = true});
  if (!install || install->exitCode != 0) {
    std::fprintf(stderr, "install failed: %s\n", install ? install->output.c_str() : install.error().Message().c_str());
    return 1;
  }
  auto programFiles = entrypoint::ProgramFilesX64();
  if (!programFiles) return Fail("program files", programFiles.error());
  const fs::path exe = *programFiles / *verbappstandin::EntryPointBelowProgramFiles("saxel");
  const fs::path content = root / "content", der = root / "signature.der";
  if (!SplitSignature(exe, content, der)) return std::fprintf(stderr, "no appended signature on %s\n", exe.c_str()), 1;

  const auto descriptor = *appdescriptor::Lookup("saxel");
  const msipackage::Trust trust{.caFile = (*authority)->caFile()};
  auto newRunner = [&] {
    std::shared_ptr<verbapp::Verifier> verifier = entrypoint::NewWindowsVerifier({.trust = trust});
    return *verbapp::New(descriptor, {.Verifier = verifier});
  };
  auto shell = [&](const std::string& script) {
    auto run = platform::RunProcess(context::Context::Background(), "/bin/sh", {"-c", script, "sh", exe.string()});
    if (!run || run->exitCode != 0) {
      std::fprintf(stderr, "shell failed: %s\n", run ? run->output.c_str() : run.error().Message().c_str());
      std::exit(1);
    }
  };
  const std::string loop =
      "i=0; while [ $i -lt " + std::to_string(verbs) + " ]; do \"$1\" status >/dev/null; i=$((i+1)); done";
  const std::string proveAndRun = "openssl smime -verify -binary -inform DER -in '" + der.string() + "' -content '" +
                                  content.string() + "' -CAfile '" + (*authority)->caFile().string() +
                                  "' -purpose any -out /dev/null 2>/dev/null && \"$1\" status >/dev/null";

  double steady = std::numeric_limits<double>::max(), loopBest = steady, first = steady, direct = steady;
  const auto steadyRunner = newRunner();
  if (auto warm = steadyRunner.Status(context::Context::Background()); !warm) return Fail("status", warm.error());
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < verbs; ++i) {
      if (auto s = steadyRunner.Status(context::Context::Background()); !s) return Fail("status", s.error());
    }
    steady = std::min(steady, Seconds(start));
    start = Clock::now();
    shell(loop);
    loopBest = std::min(loopBest, Seconds(start));

    const auto fresh = newRunner();
    start = Clock::now();
    if (auto s = fresh.Status(context::Context::Background()); !s) return Fail("first status", s.error());
    first = std::min(first, Seconds(start));
    start = Clock::now();
    shell(proveAndRun);
    direct = std::min(direct, Seconds(start));
  }
  const double steadyRatio = steady / loopBest, firstRatio = first / direct;
  std::printf("steady status x%d: runner %.4fs  shell loop %.4fs\n", verbs, steady, loopBest);
  std::printf("first status:       runner %.4fs  openssl + run %.4fs\n", first, direct);
  bool held = bench::WithinTarget("steady status ratio", steadyRatio, target);
  held = bench::WithinTarget("first status ratio", firstRatio, target) && held;

  // A status verb printing 1 GiB: refused as too long, its output read and
  // dropped past the cap.
  verbappstandin::Fixture chatty;
  chatty.verbs["status"].filler = std::size_t{1} << 30;
  if (auto wrote = verbappstandin::WriteFixture(exe.parent_path(), chatty); !wrote) {
    return Fail("fixture", wrote.error());
  }
  // Its own limit is generous: printing 1 GiB takes a loaded machine a while.
  auto patient = descriptor;
  patient.Timeouts.Status = std::chrono::minutes(5);
  const auto floodRunner = *verbapp::New(patient, {.Verifier = entrypoint::NewWindowsVerifier({.trust = trust})});
  ResetPeak();
  const long before = PeakKiB();
  auto flood = floodRunner.Status(context::Context::Background());
  const long after = PeakKiB();
  // The output may hold the cap and one page more.
  const long peakTarget = static_cast<long>(verbapp::maxStatusBytes / 1024) + 4;
  const long peak = after - before;
  std::printf("1 GiB status: %s\n", flood ? "read" : flood.error().Message().c_str());
  held = bench::WithinTarget("1 GiB status peak memory (KiB)", static_cast<double>(peak),
                             static_cast<double>(peakTarget)) &&
         held;
  // It must be refused as too long, not read whole nor failed otherwise.
  if (flood || !errors::Is(flood.error(), verbapp::ErrOutputTooLong)) {
    std::fprintf(stderr, "missed: the 1 GiB status was %s, not refused as too long\n",
                 flood ? "read" : flood.error().Message().c_str());
    held = false;
  }
  return held ? 0 : 1;
}
