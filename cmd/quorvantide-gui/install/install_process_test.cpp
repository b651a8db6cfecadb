// One install transaction per process of the helper program: killed at
// every step, and two at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "msifixture/msifixture.h"
#include "platform/filelock.h"
#include "platform/installerstate.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "seam/crypto/encoding.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* const kPoints[] = {"locked",  "resolved", "downloaded", "protected",
                               "guarded", "verified", "installed",  "committed"};

// A release server with signed Zevko packages: 1.0.0 at first, shared by
// the tests of one run; a test that publishes more makes its own.
class Release {
 public:
  // Ended with the process, so that its folders go too.
  static Release& Get() {
    static Release release;
    return release;
  }
  Release() {
    if (!Publish("1.0.0", 2)) std::abort();
    files.Write("ca.pem", server->CACertPEM());
  }
  // Publishes the one release of that version at that feed generation.
  bool Publish(const std::string& version, std::int64_t generation) {
    package.Version = version;
    package.Files = {{"zevko.exe", ZevkoProgram(version)}};
    std::filesystem::remove(files / "unsigned.msi");
    std::filesystem::remove(files / "signed.msi");
    if (!authority->Build(package, files / "unsigned.msi") ||
        !authority->Sign(files / "unsigned.msi", files / "signed.msi")) {
      return false;
    }
    releaseserver::Release release;
    release.version = version;
    release.package = files.Read("signed.msi");
    releaseserver::Publication pub;
    pub.signer = key;
    pub.generation = generation;
    pub.releases = {release};
    return server->Publish(pub).has_value();
  }
  static std::string ZevkoProgram(const std::string& version) { return "#!/bin/sh\necho zevko " + version + "\n"; }

  std::unique_ptr<releaseserver::Server> server = std::move(*releaseserver::Server::Start());
  releaseserver::SigningKey key = *releaseserver::SigningKey::Generate("release-test-v1");
  platform::testing::TempDir files;
  std::unique_ptr<msifixture::Authority> authority = std::move(*msifixture::Authority::Create());
  msifixture::Package package;
};

// One user's folders and one machine with the msiexec stand-in, or with
// PowerShell and msiexec answered inside the helper.
struct Machine {
  explicit Machine(bool real, Release& release = Release::Get(), const char* msiexec = QV_MSIEXEC_STANDIN)
      : real(real), release(release) {
    std::filesystem::create_directories(roaming);
    std::filesystem::create_directories(installed);
    std::filesystem::create_directories(pause);
    std::filesystem::create_directories(root / "machine/usr/lib/quorvantide/system");
    std::filesystem::copy_file(msiexec, root / "machine/usr/lib/quorvantide/system/msiexec.exe");
  }
  bool real;
  Release& release;
  platform::testing::TempDir root;
  std::filesystem::path roaming = root / "roaming";
  std::filesystem::path installed = root / "installed";
  std::filesystem::path pause = root / "pause";


  std::filesystem::path StateDir() const { return roaming / "Ostrevale/Quorvantide/zevko-install"; }

  errors::Result<platform::ProcessResult> Run(const std::vector<std::string>& extra) const {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 60s);
    auto result = Run(extra, ctx);
    cancel();
    return result;
  }

  // The helper until it ends or ctx does (which kills it).
  errors::Result<platform::ProcessResult> Run(const std::vector<std::string>& extra,
                                              const context::Context& ctx) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& v : {"QV_HELPER_ROAMING=" + roaming.string(), "QV_HELPER_BASE_URL=" + release.server->BaseURL(),
                                 "QV_HELPER_CA_FILE=" + (release.files / "ca.pem").string(),
                                 "QV_HELPER_KEY_ID=" + release.key.id,
                                 "QV_HELPER_KEY_HEX=" + seam::crypto::EncodeHex(release.key.public_key),
                                 std::string("QV_HELPER_SCRIPTED=") + (real ? "0" : "1"),
                                 "QV_HELPER_SCRIPT_DIR=" + installed.string(),
                                 "QV_HELPER_TRUST_CA_FILE=" + release.authority->caFile().string(),
                                 "QUORVANTIDE_MACHINE_ROOT=" + (root / "machine").string(),
                                 "QV_HELPER_PAUSE_DIR=" + pause.string()}) {
      env.push_back(v);
    }
    for (const auto& v : extra) env.push_back(v);
    platform::ProcessOptions options;
    options.env = env;
    return platform::RunProcess(ctx, QV_INSTALL_HELPER, {}, options);
  }

  // The version of the one Zevko product recorded, if there is one.
  std::string InstalledVersion() const {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", (root / "machine").c_str(), 1);
    auto products = platform::RelatedInstalledProducts(release.package.UpgradeCode);
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    return products && products->size() == 1 ? (*products)[0].version : std::string();
  }

  // Products recorded (the stand-in) or installs made (scripted).
  int Installs() const {
    if (real) {
      ::setenv("QUORVANTIDE_MACHINE_ROOT", (root / "machine").c_str(), 1);
      auto products = platform::RelatedInstalledProducts(release.package.UpgradeCode);
      ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
      if (!products) return -1;
      int n = static_cast<int>(products->size());
      if (n == 1 && !std::filesystem::exists(root / "machine/opt/Ostrevale/Zevko/zevko.exe")) return -1;
      return n;
    }
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(installed)) n += e.path().filename() == "installed-1.0.0";
    return n;
  }
  bool Committed() const { return std::filesystem::exists(StateDir() / "catalog-check.json"); }

  // Whether another process could take the install lock now.
  bool LockFree() const {
    auto fd = platform::OpenFileNoFollow(StateDir() / "install.lock", O_RDWR);
    if (!fd) return false;
    return static_cast<bool>(platform::TryLockRange(fd->get(), platform::LockMode::kExclusive, 0, 0));
  }

  // Package files outside the transaction folders.
  std::vector<std::string> StrayPackages() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(roaming)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".msi") && !e.path().parent_path().filename().string().starts_with("txn-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
};

// Scripted: PowerShell and msiexec answered inside the helper; real: the
// package checked natively and installed by the msiexec stand-in.
class InstallProcess : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Systems, InstallProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Real" : "Scripted"; });

TEST_P(InstallProcess, KilledAtEveryStepLeavesOnlyTheListedEffectsAndTheNextInstallSucceeds) {
  bool afterInstall = false;
  for (const char* point : kPoints) {
    SCOPED_TRACE(point);
    Machine machine(GetParam());
    afterInstall = afterInstall || std::string(point) == "installed";
    auto killed = machine.Run({std::string("QV_HELPER_KILL_AT=") + point});
    ASSERT_TRUE(killed) << killed.error().Message();
    EXPECT_EQ(killed->signal, SIGKILL) << killed->output;

    EXPECT_TRUE(std::filesystem::exists(machine.StateDir() / "install.lock"));
    EXPECT_TRUE(machine.LockFree());
    EXPECT_EQ(machine.Installs(), afterInstall ? 1 : 0);
    EXPECT_EQ(machine.Committed(), std::string(point) == "committed");
    EXPECT_TRUE(machine.StrayPackages().empty());

    auto next = machine.Run({});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->exitCode, 0) << next->output;
    EXPECT_EQ(machine.Installs(), 1);
    EXPECT_TRUE(machine.Committed());
    EXPECT_TRUE(machine.LockFree());
  }
}

TEST_P(InstallProcess, SecondInstallWhileOneRunsIsBusyAndNothingIsInstalledTwice) {
  Machine machine(GetParam());
  std::optional<errors::Result<platform::ProcessResult>> first;
  std::thread running([&] { first = machine.Run({"QV_HELPER_PAUSE_AT=verified"}); });
  for (int i = 0; i < 3000 && !std::filesystem::exists(machine.pause / "reached"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(machine.pause / "reached"));

  auto second = machine.Run({});
  std::ofstream(machine.pause / "go") << "go";
  running.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exitCode, 3) << second->output;
  EXPECT_NE(second->output.find("zevkoinstall: another Zevko installation is active"), std::string::npos);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->exitCode, 0) << (*first)->output;
  EXPECT_EQ(machine.Installs(), 1);
  EXPECT_TRUE(machine.Committed());
}

}  // namespace

namespace {

// The process id a stopped change writes into the FIFO, or 0 when none
// comes within the deadline.
pid_t ReadChangeProcess(const std::filesystem::path& fifo) {
  platform::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  pollfd ready{fd.get(), POLLIN, 0};
  if (fd.get() < 0 || ::poll(&ready, 1, 120000) != 1) return 0;
  char text[32] = {};
  if (::read(fd.get(), text, sizeof text - 1) <= 0) return 0;
  return static_cast<pid_t>(std::atoi(text));
}

// Killing the program while msiexec switches Zevko's folder: the change
// goes on without it, and the release it installs is what stays.
TEST(InstallProcessUpgrade, KillingTheProgramDuringAnUpgradeLeavesZevkoInstalled) {
  Release release;
  Machine machine(true, release, QV_MSIEXEC_FAULTPOINTS);
  auto first = machine.Run({});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->exitCode, 0) << first->output;
  ASSERT_EQ(machine.InstalledVersion(), "1.0.0");
  ASSERT_TRUE(release.Publish("2.0.0", 3));

  const std::filesystem::path fifos = machine.root / "fifos";
  std::filesystem::create_directories(fifos);
  ASSERT_EQ(::mkfifo((fifos / "reached").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((fifos / "go").c_str(), 0600), 0);
  auto [ctx, kill] = context::WithCancel(context::Context::Background());
  std::optional<errors::Result<platform::ProcessResult>> killed;
  std::thread program([&, ctx = ctx] {
    killed = machine.Run({"QV_MSIEXEC_PAUSE_AT=switched", "QV_MSIEXEC_PAUSE_DIR=" + fifos.string()}, ctx);
  });
  const pid_t change = ReadChangeProcess(fifos / "reached");
  platform::UniqueFd changeProcess(static_cast<int>(::syscall(SYS_pidfd_open, change, 0)));
  kill();  // SIGKILL, while the change stands between its folder switch and its record
  program.join();
  ASSERT_GT(change, 0) << "the change never reached its switch";
  ASSERT_GE(changeProcess.get(), 0);
  ASSERT_TRUE(killed && !*killed) << "the program ran to its end";

  // The change holds "go" open for reading while it waits: opening it
  // cannot block, and fails when the change died with the program.
  platform::UniqueFd go(::open((fifos / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(go.get(), 0) << "the change died with the program";
  go.Reset();
  pollfd ended{changeProcess.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 120000), 1) << "the change did not end";
  EXPECT_EQ(machine.InstalledVersion(), "2.0.0");
  std::ifstream program2(machine.root / "machine/opt/Ostrevale/Zevko/zevko.exe");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program2), {}), Release::ZevkoProgram("2.0.0"));
}

}  // namespace
