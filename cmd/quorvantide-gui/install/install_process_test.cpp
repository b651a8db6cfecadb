// One install transaction per process of the helper program: killed at
// every step, and two at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/filelock.h"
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

// A release server with one Zevko release, shared by the tests of one run.
class Release {
 public:
  static Release& Get() {
    static Release* release = new Release();
    return *release;
  }
  std::unique_ptr<releaseserver::Server> server = std::move(*releaseserver::Server::Start());
  releaseserver::SigningKey key = *releaseserver::SigningKey::Generate("release-test-v1");
  platform::testing::TempDir files;

 private:
  Release() {
    releaseserver::Release release;
    release.version = "1.0.0";
    release.package = std::string(256 * 1024, 'm');
    releaseserver::Publication pub;
    pub.signer = key;
    pub.generation = 2;
    pub.releases = {release};
    if (!server->Publish(pub)) std::abort();
    files.Write("ca.pem", server->CACertPEM());
  }
};

// One user's folders and what the helper's msiexec installed.
struct Machine {
  platform::testing::TempDir root;
  std::filesystem::path roaming = root / "roaming";
  std::filesystem::path installed = root / "installed";
  std::filesystem::path pause = root / "pause";

  Machine() {
    std::filesystem::create_directories(roaming);
    std::filesystem::create_directories(installed);
    std::filesystem::create_directories(pause);
  }

  std::filesystem::path StateDir() const { return roaming / "Ostrevale/Quorvantide/zevko-install"; }

  errors::Result<platform::ProcessResult> Run(const std::vector<std::string>& extra) const {
    Release& release = Release::Get();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& v : {"QV_HELPER_ROAMING=" + roaming.string(), "QV_HELPER_BASE_URL=" + release.server->BaseURL(),
                                 "QV_HELPER_CA_FILE=" + (release.files / "ca.pem").string(),
                                 "QV_HELPER_KEY_ID=" + release.key.id,
                                 "QV_HELPER_KEY_HEX=" + seam::crypto::EncodeHex(release.key.public_key),
                                 std::string("QV_HELPER_SCRIPTED=1"), "QV_HELPER_SCRIPT_DIR=" + installed.string(),
                                 "QV_HELPER_PAUSE_DIR=" + pause.string()}) {
      env.push_back(v);
    }
    for (const auto& v : extra) env.push_back(v);
    platform::ProcessOptions options;
    options.env = env;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 60s);
    auto result = platform::RunProcess(ctx, QV_INSTALL_HELPER, {}, options);
    cancel();
    return result;
  }

  int Installs() const {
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

TEST(InstallProcess, KilledAtEveryStepLeavesOnlyTheListedEffectsAndTheNextInstallSucceeds) {
  bool afterInstall = false;
  for (const char* point : kPoints) {
    SCOPED_TRACE(point);
    Machine machine;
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

TEST(InstallProcess, SecondInstallWhileOneRunsIsBusyAndNothingIsInstalledTwice) {
  Machine machine;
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
