// A purge of Saxel cut off by SIGKILL: the elevated removal helper (the
// built program installed root-owned on a test machine) killed right after
// its msiexec removed the product, and the program that started the helper
// through the PowerShell stand-in killed while the helper is inside msiexec.
// The helper ends, the next removal completes through the same checks, and
// the app's row (a provider in a process of its own) shows what is left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appdescriptor/appdescriptor.h"
#include "appuninstall/removal.h"
#include "appuninstall/testing/hostilehelperargs.h"
#include "context/context.h"
#include "installmachine/test_machine.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/fifoline.h"
#include "platform/testing/liveness.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/waitfor.h"
#include "testsupport/processes.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/package.h"
#include "zevkomutation/testing/holder_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Alive;
using platform::testing::WaitFor;

// The processes whose command line holds word.
std::vector<pid_t> Running(const std::string& word) {
  // The test's own process is skipped, so that a match is always some other process, and so are
  // processes that Alive no longer counts.
  std::vector<pid_t> found;
  for (const auto& process : testsupport::Processes()) {
    if (process.pid == ::getpid() || !Alive(process.pid)) continue;
    if (testsupport::CommandLine(process.pid).find(word) != std::string::npos) found.push_back(process.pid);
  }
  return found;
}

// Sets up a test machine with the program and a signed Saxel package installed, then offers the
// steps both tests share: start the helper, wait for the paused msiexec, let it go, and read the
// app's row.
class RemovalKills : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no test runs against a half-built machine.
    if (::geteuid() != 0) GTEST_SKIP() << "installs the program root-owned";
    ::chmod(dir_.path().c_str(), 0755);
    // The machine's system folder: msiexec with fault points, the
    // build's PowerShell stand-in.
    const fs::path system = dir_ / "system";
    fs::create_directories(system);
    // This msiexec can stop at a named point. It does so only when the variables from PauseEnv
    // reach it through the environment.
    fs::copy_file(QV_MSIEXEC_FAULTPOINTS, system / "msiexec.exe");
    fs::create_directory_symlink(fs::path(QV_SYSTEM_DIR) / "WindowsPowerShell", system / "WindowsPowerShell");
    auto machine = installmachine::TestMachine::Start(dir_.path(), {.systemFolder = system, .msiexec = {}});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    const fs::path install = machine_->ProgramFiles() / "Ostrevale/Quorvantide";
    fs::create_directories(install / "bin");
    fs::create_directories(install / "libexec");
    // The copies belong to root because the test runs as root, and the helper elevates only an
    // installed file that nobody but root can change. The app-modes program sits in libexec beside
    // bin because start-up hands the privileged modes to it.
    fs::copy_file(QV_PROGRAM_PATH, install / "bin/quorvantide");
    fs::copy_file(QV_APP_MODES_PATH, install / "libexec/quorvantide-app-modes");
    program_ = install / "bin/quorvantide";

    // Signs the package here, and its CA file is later given to the provider in Row, so both sides
    // use the same authority.
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    auto msi = verbappstandin::BuildSignedPackage(*authority_, "saxel", dir_ / "saxel.msi");
    ASSERT_TRUE(msi) << msi.error().Message();
    auto sys = platform::GetKnownFolder(platform::KnownFolder::kSystem);
    ASSERT_TRUE(sys) << sys.error().Message();
    // No pause variables are set yet, so this installation runs straight through.
    auto installed = platform::RunProcess(context::Context::Background(), *sys / "msiexec.exe",
                                          {"/i", msi->string()}, platform::ProcessOptions{.windowsExitCodes = true});
    ASSERT_TRUE(installed) << installed.error().Message();
    ASSERT_EQ(installed->exitCode, 0) << installed->output;
    // Exactly one product is the starting point; without this check, the later counts of 0 could
    // hold for a package that was never installed.
    ASSERT_EQ(Products(), 1u);

    // Stands for the data Saxel would have written; a finished purge has to delete this folder.
    data_ = dir_ / "machine/var/lib/Ostrevale/Saxel";
    fs::create_directories(data_ / "cache");
    std::ofstream(data_ / "cache/data.bin") << "data";
    fs::create_directories(dir_ / "backups");
    // The same request in the helper's own form: the app id, "purge", and the protected folder's
    // path in hex. That folder must still exist after the purge.
    helperArgs_ = {"saxel", "purge", appuninstall::testing::HexOf((dir_ / "backups").string())};

    // Two named pipes connect the test with the paused msiexec: it reports its process id through
    // "reached" and waits on "go".
    const fs::path pause = dir_ / "pause";
    fs::create_directories(pause);
    ::mkfifo((pause / "reached").c_str(), 0600);
    ::mkfifo((pause / "go").c_str(), 0600);
  }

  // Counts what is installed under Saxel's upgrade code. A failed query also returns 0, but the
  // EXPECT has failed the test by then, so it cannot pass for a finished removal.
  static std::size_t Products() {
    auto products = platform::RelatedInstalledProducts(appdescriptor::Lookup("saxel")->Windows.UpgradeCode);
    EXPECT_TRUE(products) << products.error().Message();
    return products ? products->size() : 0;
  }
  fs::path EntryPoint() const { return machine_->ProgramFiles() / "Ostrevale/Saxel/saxel.exe"; }

  // msiexec's process id once it paused after its change, or 0.
  pid_t MsiexecPaused() const {
    // Waits up to 180 seconds for the line with the process id. The 0 for no line is never a real
    // process to wait for, so callers assert on it.
    const auto line = platform::testing::FifoLine(dir_ / "pause/reached", 180s);
    return line ? static_cast<pid_t>(std::stol(*line)) : 0;
  }
  // Lets a paused msiexec that still lives go on, and waits for its end.
  void LetMsiexecGo(pid_t msiexec) const {
    // A non-blocking open for writing fails at once when nobody reads the pipe, so an msiexec that
    // is already dead cannot hang the test. Opening and closing is the whole signal; no byte is
    // written.
    const int fd = ::open((dir_ / "pause/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return !Alive(msiexec); })) << "msiexec never ended";
  }
  // "cleaned" is the point at which msiexec has made its change but has not ended, which leaves
  // the helper waiting inside the removal.
  std::vector<std::string> PauseEnv() const {
    return {"QV_MSIEXEC_PAUSE_AT=cleaned", "QV_MSIEXEC_PAUSE_DIR=" + (dir_ / "pause").string()};
  }

  // The helper started as the remover starts it elevated.
  pid_t SpawnHelper(const std::vector<std::string>& extraEnv) const {
    // Does not wait for the helper, so the test can kill it midway; the caller has to collect it
    // with waitpid.
    std::vector<std::string> text = {program_.string(), "__privileged-uninstall-app-v1"};
    text.insert(text.end(), helperArgs_.begin(), helperArgs_.end());
    std::vector<char*> argv;
    // The pointers are taken only once text is complete, since a later insert could move the
    // strings and leave argv dangling. The environment below is built in the same order.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The helper gets only these entries and the extra ones, so nothing from the test's own
    // environment can change its course.
    std::vector<std::string> envText = {"QUORVANTIDE_MACHINE_ROOT=" + (dir_ / "machine").string(),
                                        "PATH=/usr/bin:/bin"};
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }

  // The next removal: the helper again, with nothing in its way.
  void ExpectTheNextRemovalCompletes() {
    // The same two variables as in SpawnHelper but no pause, so msiexec runs to its end and
    // RunProcess can wait for the exit code.
    platform::ProcessOptions options{
        .env = std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + (dir_ / "machine").string(),
                                        "PATH=/usr/bin:/bin"}};
    std::vector<std::string> args = {"__privileged-uninstall-app-v1"};
    args.insert(args.end(), helperArgs_.begin(), helperArgs_.end());
    auto run = platform::RunProcess(context::Context::Background(), program_, args, options);
    ASSERT_TRUE(run) << run.error().Message();
    // The product may already be gone here, so the helper must also succeed when only leftovers
    // remain to be purged.
    EXPECT_EQ(run->exitCode, 0) << run->output;
    EXPECT_NE(run->output.find("quorvantide: removed Saxel (purge true)"), std::string::npos) << run->output;
    EXPECT_EQ(Products(), 0u);
    EXPECT_FALSE(fs::exists(data_));
    // The protected folder has to outlive the purge that removes the data folder.
    EXPECT_TRUE(fs::exists(dir_ / "backups"));
    EXPECT_EQ(Row().value("state", ""), "uninstalled");
  }

  // The app's row as a provider started now reports it.
  nlohmann::json Row() const {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QV_HELPER_ROAMING", machine_->Roaming().string()},
        {"QV_HELPER_TRUST_CA_FILE", authority_->caFile().string()}};
    // The provider inherits these variables when it starts. They are taken back right after, so
    // processes started later by the test do not see them.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    zevkomutation::testing::HolderProcess provider({"saxel"});
    for (const auto& [name, value] : env) ::unsetenv(name.c_str());
    // The provider must have said "ready" before it is sent a command.
    if (provider.ReadLine() != "ready") return nlohmann::json{{"error", "the provider did not start"}};
    provider.Send("refresh");
    auto line = provider.ReadLine(120s);
    // Parsing without exceptions gives a discarded value for bad text. The error object returned
    // instead has no "state", so a caller's comparison with "uninstalled" fails rather than
    // crashing.
    auto row = nlohmann::json::parse(line.value_or(""), nullptr, false);
    return row.is_discarded() ? nlohmann::json{{"error", line.value_or("no row")}} : row;
  }

  // Declared first and so destroyed last, after the machine that was started inside this folder.
  platform::testing::TempDir dir_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<msifixture::Authority> authority_;
  fs::path program_, data_;
  std::vector<std::string> helperArgs_;
};

// Kills the helper between its two halves: msiexec has removed the product, but the purge of the
// data has not begun.
TEST_F(RemovalKills, TheHelperKilledAfterItsMsiexec) {
  const pid_t helper = SpawnHelper(PauseEnv());
  ASSERT_GT(helper, 0);
  // Reading the process id first guarantees that the change is done when the kill lands; an
  // earlier kill could leave the product installed.
  const pid_t msiexec = MsiexecPaused();
  ASSERT_NE(msiexec, 0) << "msiexec never finished its change";
  ::kill(helper, SIGKILL);
  int status = 0;
  // Collects the killed helper, so it is really gone before the state is read.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  LetMsiexecGo(msiexec);

  // The product is gone, its data not yet: the row says it is not installed.
  EXPECT_EQ(Products(), 0u);
  EXPECT_FALSE(fs::exists(EntryPoint()));
  EXPECT_TRUE(fs::exists(data_ / "cache/data.bin"));
  // The leftover data does not make the app count as installed; the row follows the product.
  EXPECT_EQ(Row().value("state", ""), "uninstalled");
  ExpectTheNextRemovalCompletes();
}

// Here the unelevated side dies instead: a forked child plays the program that asked for the
// removal, while the test process watches from outside.
TEST_F(RemovalKills, TheProgramKilledWhileTheHelperRuns) {
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Only the child's environment changes. putenv keeps the pointer it gets, so each entry is a
    // copy that is never freed.
    for (const auto& e : PauseEnv()) ::putenv(::strdup(e.c_str()));
    // Names the installed program as the one to elevate; the test binary itself is not an
    // installed file.
    auto remover = appuninstall::NewWindowsRemover(
        [path = program_]() -> errors::Result<std::string> { return path.string(); });
    // _exit skips destructors and exit handlers, so the child cannot tear down the folder and
    // machine it shares with the parent. The code 2 tells a missing remover from a failed removal,
    // which gives 1.
    if (!remover) ::_exit(2);
    const appuninstall::Request request{.Purge = true, .Protected = {(dir_ / "backups").string()}};
    auto removed = remover->Remove(context::Context::Background(), *appdescriptor::Lookup("saxel"), request,
                                   helperArgs_);
    ::_exit(removed ? 0 : 1);
  }
  const pid_t msiexec = MsiexecPaused();
  ASSERT_NE(msiexec, 0) << "the helper's msiexec never finished its change";
  // Proves that a helper is there to be found, without which the later wait for none would pass
  // for nothing.
  ASSERT_FALSE(Running("__privileged-uninstall-app-v1").empty()) << "no helper runs";
  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  LetMsiexecGo(msiexec);
  // The helper does not outlive its work.
  EXPECT_TRUE(WaitFor([] { return Running("__privileged-uninstall-app-v1").empty(); }, 60s))
      << "the helper runs on";

  // The data folder is not checked at this point: the helper lives on after the program is killed
  // and may still finish the purge itself.
  EXPECT_EQ(Products(), 0u);
  EXPECT_FALSE(fs::exists(EntryPoint()));
  const std::string state = Row().value("state", "");
  EXPECT_EQ(state, "uninstalled");
  ExpectTheNextRemovalCompletes();
}

}  // namespace
