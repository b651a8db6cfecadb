// The program killed in the middle of a desktop app's change: a provider in
// a process of its own on a test machine (app_provider_helper), installing
// Saxel's signed packages from the test release server through the
// machine's msiexec, is sent SIGKILL in the download, inside msiexec, in the
// version confirmation, and in an update after the app agreed to it. The
// next start's first refresh reports what the machine holds, no lock stays
// taken, and the next change succeeds although the killed one left its
// transaction folder behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installmachine/test_machine.h"
#include "journey/paths.h"
#include "msifixture/msifixture.h"
#include "platform/process.h"
#include "platform/testing/fifoline.h"
#include "platform/testing/liveness.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/waitfor.h"
#include "platform/testing/wholefile.h"
#include "releaseserver/releaseserver.h"
#include "seam/crypto/encoding.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/package.h"
#include "zevkomutation/coordinator.h"
#include "zevkomutation/testing/holder_process.h"

namespace gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Alive;
using platform::testing::WaitFor;
using Helper = zevkomutation::testing::HolderProcess;

class AppKills : public ::testing::Test {
 protected:
  // Each call a new machine under a new root.
  void SetUp() override {
    machine_.reset();
    rootDir_ = std::make_unique<platform::testing::TempDir>();
    root_ = rootDir_->path();
    auto machine = installmachine::TestMachine::Start(
        root_, installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_FAULTPOINTS});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    auto server = releaseserver::Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    key_ = *releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
    std::ofstream(root_ / "server-ca.pem") << server_->CACertPEM();
    env_ = {{"QV_HELPER_ROAMING", machine_->Roaming().string()},
            {"QV_HELPER_BASE_URL", server_->BaseURL()},
            {"QV_HELPER_CA_FILE", (root_ / "server-ca.pem").string()},
            {"QV_HELPER_KEY_ID", key_.id},
            {"QV_HELPER_KEY_HEX", seam::crypto::EncodeHex(key_.public_key)},
            {"QV_HELPER_TRUST_CA_FILE", authority_->caFile().string()}};
  }
  void TearDown() override {
    if (auto calls = verbappstandin::ReadCalls(Folder())) verbappstandin::KillRunning(*calls);
  }

  // Publishes Saxel at version as the channel's one release; gives the
  // package's path on the server.
  std::string Publish(const std::string& version, std::int64_t generation,
                      std::optional<verbappstandin::Fixture> answers = std::nullopt) {
    if (!answers) {
      answers = verbappstandin::Fixture{};
      answers->version = version;
    }
    const fs::path out = root_ / ("saxel-" + version + ".msi");
    auto built = verbappstandin::BuildSignedPackage(*authority_, "saxel", out,
                                                    {.version = version, .fixture = answers, .sign = {}});
    if (!built) ADD_FAILURE() << built.error().Message();
    releaseserver::Release release;
    release.app = "saxel";
    release.version = version;
    release.package = platform::testing::ReadWholeFile(out).value_or("");
    release.min_hub_version = "0.1.0";
    releaseserver::Publication pub;
    pub.signer = key_;
    pub.generation = generation;
    pub.releases = {release};
    pub.signed_channel = "saxel/production";
    pub.pointer_path = "channels/saxel/production.json";
    auto published = server_->Publish(pub);
    if (!published) ADD_FAILURE() << published.error().Message();
    return published ? published->packages.at(0).object.key : std::string();
  }

  // The program started again: a provider process with extra variables.
  std::unique_ptr<Helper> Start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
    auto helper = std::make_unique<Helper>(std::vector<std::string>{"saxel"});
    for (const auto& [name, value] : extra) ::unsetenv(name.c_str());
    EXPECT_TRUE(helper->started());
    EXPECT_EQ(helper->ReadLine(), "ready");
    return helper;
  }

  static nlohmann::json Row(Helper& helper, const std::string& command) {
    helper.Send(command);
    auto line = helper.ReadLine(300s);
    if (!line) return nlohmann::json{{"error", "no answer to " + command}};
    auto row = nlohmann::json::parse(*line, nullptr, false);
    return row.is_discarded() ? nlohmann::json{{"error", *line}} : row;
  }

  fs::path Folder() const { return machine_->ProgramFiles() / "Ostrevale/Saxel"; }

  // What the machine holds: the installed copy's own answer to "version",
  // or "" when no copy is installed.
  std::string InstalledVersion() const {
    if (!fs::exists(Folder() / "saxel.exe")) return "";
    auto run = platform::RunProcess(context::Context::Background(), Folder() / "saxel.exe", {"version"});
    if (!run || run->exitCode != 0) return "unreadable";
    std::string version = run->output;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    return version;
  }

  std::vector<std::string> Transactions() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(machine_->Roaming() / "Ostrevale/Quorvantide/zevko-install/app-saxel", ec)) {
      if (entry.path().filename().native().starts_with("txn-")) left.push_back(entry.path().filename());
    }
    return left;
  }

  // Neither the change lock nor Saxel's own lease is held by anyone.
  void ExpectLocksFree() const {
    auto paths = journey::DefaultPaths();
    ASSERT_TRUE(paths) << paths.error().Message();
    zevkomutation::Coordinator lock(paths->lock);
    auto change = lock.Acquire();
    ASSERT_TRUE(change) << change.error().Message();
    EXPECT_TRUE(change->Release());
    auto app = lock.AcquireApp("saxel");
    ASSERT_TRUE(app) << app.error().Message();
    EXPECT_TRUE(app->Release());
  }

  std::unique_ptr<platform::testing::TempDir> rootDir_;
  fs::path root_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// Meets msiexec at a step of its change: the FIFOs of the fault-point
// stand-in in a folder of their own.
class MsiexecPause {
 public:
  MsiexecPause(const fs::path& dir, const std::string& step) : dir_(dir), step_(step) {
    fs::create_directories(dir_);
    ::mkfifo((dir_ / "reached").c_str(), 0600);
    ::mkfifo((dir_ / "go").c_str(), 0600);
  }
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"QV_MSIEXEC_PAUSE_AT", step_}, {"QV_MSIEXEC_PAUSE_DIR", dir_.string()}};
  }
  // The paused msiexec's process id, or 0 when it did not get there.
  pid_t Reached(std::chrono::seconds limit = 180s) {
    const auto line = platform::testing::FifoLine(dir_ / "reached", limit);
    return line ? static_cast<pid_t>(std::stol(*line)) : 0;
  }
  // Lets a paused msiexec that still lives go on.
  void Go() {
    const int fd = ::open((dir_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path dir_;
  std::string step_;
};

TEST_F(AppKills, TheNextStartSeesTheMachineAndChangesAgain) {
  platform::testing::TempDir pauses;
  MsiexecPause atJournal(pauses / "journaled", "journaled");
  pid_t msiexec = 0;
  std::string held;
  verbappstandin::Fixture slowVersion;
  slowVersion.version = "2.0.1";
  slowVersion.verbs["version"].sleepMs = 600000;

  struct Run {
    const char* name;
    std::function<void()> publish;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void(Helper&)> startAndReach;
    std::function<void()> afterKill;
    const char* truth;
    bool transactionLeft;
    std::vector<std::string> nextChange;  // the commands, the last one's row checked
    const char* nextVersion;
  };
  auto heldDownload = [&](Helper& helper, const char* command) {
    server_->SetFault(held, releaseserver::Fault::Hold());
    server_->ClearRequests();
    helper.Send(command);
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& path : server_->Requests()) {
        if (path == held) return true;
      }
      return false;
    })) << "the package was never asked for";
    // The transaction folder holds the download under way.
    ASSERT_TRUE(WaitFor([&] { return !Transactions().empty(); }));
  };
  const Run runs[] = {
      {"in the download", [&] { held = Publish("2.0.1", 5); }, {},
       [&](Helper& helper) { heldDownload(helper, "install"); }, [&] { server_->ClearFault(held); }, "", true,
       {"install"}, "2.0.1"},
      {"inside msiexec", [&] { Publish("2.0.1", 5); }, atJournal.Env(),
       [&](Helper& helper) {
         helper.Send("install");
         msiexec = atJournal.Reached();
         ASSERT_NE(msiexec, 0) << "msiexec never reached its journal";
       },
       [&] {
         // Like Windows Installer's service, msiexec finishes the change
         // it began after the program that asked for it is gone.
         EXPECT_TRUE(Alive(msiexec)) << "msiexec ended with the program";
         atJournal.Go();
         EXPECT_TRUE(WaitFor([&] { return !Alive(msiexec); })) << "msiexec never ended";
         Publish("2.0.2", 6);
       },
       "2.0.1", true, {"check", "update"}, "2.0.2"},
      {"in the version confirmation", [&] { Publish("2.0.1", 5, slowVersion); }, {},
       [&](Helper& helper) {
         helper.Send("install");
         ASSERT_TRUE(WaitFor([&] {
           auto calls = verbappstandin::ReadCalls(Folder());
           return calls && !calls->empty() && calls->back().argv == std::vector<std::string>{"version"};
         })) << "the installed copy was never asked its version";
       },
       [&] {
         // The copy answers at once again; the slow answer was the package's.
         if (auto calls = verbappstandin::ReadCalls(Folder())) verbappstandin::KillRunning(*calls);
         verbappstandin::Fixture plain;
         plain.version = "2.0.1";
         ASSERT_TRUE(verbappstandin::WriteFixture(Folder(), plain));
         Publish("2.0.2", 6);
       },
       "2.0.1", false, {"check", "update"}, "2.0.2"},
      {"in an update after the app agreed",
       [&] {
         Publish("1.0.0", 5);
         auto installer = Start();
         auto row = Row(*installer, "install");
         ASSERT_EQ(row.value("installedVersion", ""), "1.0.0") << row.dump();
         held = Publish("2.0.0", 6);
       },
       {},
       [&](Helper& helper) {
         EXPECT_EQ(Row(helper, "check").value("availableVersion", ""), "2.0.0");
         heldDownload(helper, "update");
         auto calls = verbappstandin::ReadCalls(Folder());
         ASSERT_TRUE(calls);
         bool agreed = false;
         for (const auto& call : *calls) {
           agreed = agreed || call.argv == std::vector<std::string>{"update", "--to", "2.0.0"};
         }
         EXPECT_TRUE(agreed) << "the update's preflight did not run before the download";
       },
       [&] { server_->ClearFault(held); }, "1.0.0", true, {"check", "update"}, "2.0.0"},
  };

  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    TearDown();
    SetUp();
    run.publish();
    if (HasFatalFailure()) return;
    {
      auto killed = Start(run.env);
      run.startAndReach(*killed);
      if (HasFatalFailure()) return;
      killed->Kill();
    }
    run.afterKill();
    if (HasFatalFailure()) return;
    EXPECT_EQ(InstalledVersion(), run.truth);
    EXPECT_EQ(!Transactions().empty(), run.transactionLeft);
    ExpectLocksFree();

    auto next = Start();
    auto row = Row(*next, "refresh");
    EXPECT_EQ(row.value("installedVersion", "?"), run.truth) << row.dump();
    EXPECT_EQ(row.value("state", ""), *run.truth ? "installed-active" : "uninstalled") << row.dump();
    EXPECT_EQ(row.value("operation", ""), "idle") << row.dump();
    EXPECT_EQ(row.value("busy", true), false) << row.dump();

    for (const auto& command : run.nextChange) row = Row(*next, command);
    EXPECT_EQ(row.value("failureKind", "?"), "") << row.dump();
    EXPECT_EQ(row.value("installedVersion", ""), run.nextVersion) << row.dump();
    EXPECT_EQ(InstalledVersion(), run.nextVersion);
    next.reset();
    ExpectLocksFree();
  }
}

}  // namespace
}  // namespace gui
