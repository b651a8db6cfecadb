// Times the updater's work on a signed MSI, from its start to the first
// moment of the program it started again (find and prove the transaction,
// lock, protected copy and its proof, exit wait, the check in the system
// PowerShell, answered in this process, the msiexec stand-in, every
// published record, the start as the desktop user), against the same work
// done by standard tools in the same run: cp, sha256sum, osslsigncode
// verify and msiextract of the same package, and a plain start of the
// program. Rounds alternate so that machine noise falls on both alike; the
// best time of each counts. Prints the times and the ratio; exits 1 when it
// exceeds the target. Runs as root, as the updater does.
//   updater_bench SYSTEM_FOLDER [MIB] [ROUNDS] [TARGET]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "flow/flow.h"
#include "msifixture/msifixture.h"
#include "platform/testing/tempdir.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "zevkoinstall/nativepowershell.h"
#include "bench/target.h"
#include "bench/toolbox.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Fail;
using bench::Seconds;
using bench::Tool;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";

void WriteFile(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Waits for the started program's line on the report FIFO.
void AwaitStart(int report) {
  std::string line;
  pollfd p{report, POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 120000) <= 0) Fail("the program did not start");
    char buf[64];
    ssize_t n = ::read(report, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::ParseArguments(argc, argv, "SYSTEM_FOLDER", "MIB", 64, 3, 1.5);
  if (!arguments) return 2;
  if (::geteuid() != 0) Fail("the updater runs as root");
  const auto& [standins, mib, rounds, target] = *arguments;

  platform::testing::TempDir root;
  ::chmod(root.path().c_str(), 0755);
  const fs::path machine = root / "machine";
  const fs::path system = machine / "usr/lib/quorvantide/system";
  fs::create_directories(system / "WindowsPowerShell/v1.0");
  fs::copy_file(standins / "WindowsPowerShell/v1.0/powershell.exe", system / "WindowsPowerShell/v1.0/powershell.exe");
  fs::copy_file(standins / "msiexec.exe", system / "msiexec.exe");
  fs::create_directories(machine / "var/lib");
  fs::create_directories(machine / "opt/Ostrevale");
  ::setenv("QUORVANTIDE_MACHINE_ROOT", machine.c_str(), 1);

  // The started program reports on a FIFO that the desktop user can write.
  const fs::path reportPath = root / "started";
  if (::mkfifo(reportPath.c_str(), 0666) != 0) Fail("mkfifo");
  ::chmod(reportPath.c_str(), 0666);
  const int report = ::open(reportPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (report < 0) Fail("open the report FIFO");

  // The package: the program and one file of incompressible bytes, signed.
  auto authority = msifixture::Authority::Create();
  if (!authority) Fail(authority.error().Message());
  const std::string payload = bench::IncompressibleBytes(mib);
  msifixture::Package package{.ProductName = "Quorvantide",
                              .Version = "2.0.0",
                              .UpgradeCode = kUpgradeCode,
                              .UpgradeRows = {kUpgradeCode},
                              .Files = {{"Quorvantide.exe", "#!/bin/sh\necho started > '" + reportPath.string() + "'\n"},
                                        {"payload.bin", payload}}};
  if (auto built = (*authority)->BuildSigned(package, root / "b.msi"); !built) Fail(built.error().Message());
  const std::string msi = bench::ReadFile(root / "b.msi");
  const crypto::Digest digest = crypto::SHA256Of(msi);
  const auto keys = crypto::GenerateEd25519().value();
  const std::string record =
      std::string("{\n  \"replacementRequested\": true,\n  \"schemaVersion\": 1,\n") + "  \"transactionID\": \"" + kID +
      "\",\n  \"installedVersion\": \"1.4.0\",\n  \"targetVersion\": \"2.0.0\",\n  \"generation\": 3,\n" +
      "  \"artifactDigest\": \"" + crypto::DigestText(digest) + "\",\n  \"artifactSignature\": \"" +
      crypto::EncodeHex(*crypto::SignEd25519(keys.seed, crypto::DigestBytes(digest))) + "\",\n" +
      "  \"artifactKind\": \"msi\",\n  \"stageFile\": \"artifact.msi\",\n  \"state\": \"verified\"\n}";
  const fs::path transactions = root / "roaming/transactions";

  // The real steps; only the package check trusts the bench's authority.
  auto run = [&](const context::Context& ctx, const fs::path& program,
                 const std::vector<std::string>& args) -> errors::Result<std::string> {
    if (program.filename() == "powershell.exe") {
      auto out = zevkoinstall::RunPowerShellNatively(ctx, args, {.caFile = (*authority)->caFile()});
      if (!out) return errors::Typed(updaterinstall::CommandExitCode{1}, out.error().Message());
      return out;
    }
    return updaterinstall::runWindowsCommand(ctx, program, args);
  };

  double ours = 1e30, tools = 1e30;
  for (int i = 0; i < rounds; ++i) {
    // The transaction as the desktop program leaves it; the store empty.
    fs::remove_all(root / "roaming");
    fs::remove_all(machine / "var/lib/Ostrevale");
    fs::create_directories(transactions / kID);
    for (const auto& p : {root / "roaming", transactions, transactions / kID}) ::chmod(p.c_str(), 0700);
    WriteFile(transactions / kID / "artifact.msi", msi, 0600);
    WriteFile(transactions / kID / "transaction.json", record, 0600);
    auto platform = updaterflow::LinuxFlowPlatform(run, {}, 65534);
    platform.transactionRoot = [&](std::string_view) -> errors::Result<fs::path> { return transactions; };
    platform.trustAnchor = [&]() -> errors::Result<std::string> { return keys.public_key; };

    auto start = Clock::now();
    auto ran = updaterflow::Run(context::Context::Background(), {kID}, platform);
    if (!ran) Fail("updater: " + ran.error().Message());
    AwaitStart(report);
    ours = std::min(ours, Seconds(start));

    fs::remove_all(root / "tools");
    fs::create_directories(root / "tools/out");
    const std::string file = (root / "tools/package.msi").string();
    const std::string program = (machine / "opt/Ostrevale/Quorvantide/Quorvantide.exe").string();
    start = Clock::now();
    Tool("cp", {(transactions / kID / "artifact.msi").string(), file});
    Tool("sha256sum", {file});
    Tool("osslsigncode", {"verify", "-CAfile", (*authority)->caFile().string(), "-in", file});
    Tool("msiextract", {"-C", (root / "tools/out").string(), file});
    Tool(program, {});
    AwaitStart(report);
    tools = std::min(tools, Seconds(start));
  }
  const double ratio = ours / tools;
  std::printf("package %d MiB  updater %.3fs  cp+sha256sum+osslsigncode+msiextract+start %.3fs\n", mib, ours, tools);
  return bench::WithinTarget("ratio updater / the tools", ratio, target) ? 0 : 1;
}
