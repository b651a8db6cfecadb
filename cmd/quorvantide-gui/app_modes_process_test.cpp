// The app-removal helper as a real process: the built program installed
// root-owned in a machine's Program Files, started as root and as another
// account, and a copy outside the installation started as root.
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appuninstall/testing/hostilehelperargs.h"
#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs the program root-owned";
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path() / "machine";
    install_ = root_ / "opt/Ostrevale/Quorvantide";
    fs::create_directories(install_ / "bin");
    fs::create_directories(install_ / "libexec");
    fs::copy_file(QV_PROGRAM_PATH, install_ / "bin/quorvantide");
    fs::copy_file(QV_APP_MODES_PATH, install_ / "libexec/quorvantide-app-modes");
    fs::create_directories(root_ / "var/lib/Ostrevale/Saxel");
    std::ofstream(root_ / "var/lib/Ostrevale/Saxel/data.bin") << "data";
  }

  platform::ProcessResult Run(const fs::path& program, const std::vector<std::string>& args, bool asOther = false) {
    std::vector<std::string> argv = args;
    fs::path runner = program;
    if (asOther) {
      argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
      runner = "/usr/bin/setpriv";
    }
    platform::ProcessOptions options{
        .env = std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + root_.string(), "PATH=/usr/bin:/bin"}};
    auto run = platform::RunProcess(context::Context::Background(), runner, argv, options);
    EXPECT_TRUE(run) << run.error().Message();
    return run ? *run : platform::ProcessResult{};
  }

  fs::path Installed() const { return install_ / "bin/quorvantide"; }

  platform::testing::TempDir dir_;
  fs::path root_, install_;
};

// The log line without its time ("2026/12/16 20:33:51 ").
std::string Logged(const std::string& output) {
  if (output.size() < 20 || output[4] != '/' || output[19] != ' ') return output;
  return output.substr(20);
}

const std::string kFailed = "quorvantide: privileged app removal failed: ";

TEST_F(HelperProcess, AnotherAccountIsRefusedBeforeItsArgumentsAreRead) {
  auto run = Run(Installed(), {"__privileged-uninstall-app-v1", "Saxel", "PURGE"}, /*asOther=*/true);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Logged(run.output), kFailed + "quorvantide: privileged app removal requires administrator rights\n");
  EXPECT_TRUE(fs::exists(root_ / "var/lib/Ostrevale/Saxel/data.bin"));
}

TEST_F(HelperProcess, ACopyOutsideTheInstallationIsNeverRunAsRoot) {
  auto run = Run(QV_PROGRAM_PATH, {"__privileged-uninstall-app-v1", "saxel"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find(kFailed + "appuninstall: the executable may not be elevated: "), std::string::npos)
      << run.output;
  // Installed, but a folder on the way is open to everyone.
  ::chmod(install_.c_str(), 0777);
  auto shared = Run(Installed(), {"__privileged-uninstall-app-v1", "saxel"});
  EXPECT_EQ(shared.exitCode, 1);
  EXPECT_NE(shared.output.find("writable by another account"), std::string::npos) << shared.output;
  EXPECT_TRUE(fs::exists(root_ / "var/lib/Ostrevale/Saxel/data.bin"));
}

// Started as root by a start that kept the caller's environment (sudo -E),
// only the test machine's build takes the machine root from it; the
// installed build judges the machine's own installation (under /opt, where
// nothing is installed here), so it refuses and the data stays.
TEST_F(HelperProcess, OnlyTheTestMachinesBuildTakesTheMachineRootWhenElevated) {
  fs::create_directories(dir_.path() / "backups");
  const std::vector<std::string> args = {"__privileged-uninstall-app-v1", "saxel", "purge",
                                         appuninstall::testing::HexOf((dir_.path() / "backups").string())};
  const struct {
    const char* build;
    const char* appModes;
    int exitCode;
    std::string logged;
    bool dataKept;
  } cases[] = {
      {"installed", QV_PRODUCTION_APP_MODES_PATH, 1, kFailed + "appuninstall: the executable may not be elevated: ",
       true},
      {"test machine", QV_APP_MODES_PATH, 0, "quorvantide: removed Saxel (purge true)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    fs::copy_file(c.appModes, install_ / "libexec/quorvantide-app-modes", fs::copy_options::overwrite_existing);
    auto run = Run(Installed(), args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_EQ(Logged(run.output).rfind(c.logged, 0), 0u) << run.output;
    EXPECT_EQ(fs::exists(root_ / "var/lib/Ostrevale/Saxel/data.bin"), c.dataKept);
  }
}

TEST_F(HelperProcess, ARefusedPurgeExits91AndChangesNothing) {
  const std::string gone = appuninstall::testing::HexOf((dir_.path() / "gone").string());
  auto run = Run(Installed(), {"__privileged-uninstall-app-v1", "saxel", "purge", gone});
  EXPECT_EQ(run.exitCode, 91) << run.output;
  EXPECT_NE(run.output.find("a protected location cannot be resolved"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(root_ / "var/lib/Ostrevale/Saxel/data.bin"));
}

TEST_F(HelperProcess, HostileArgumentsExitOne) {
  for (const auto& c : appuninstall::testing::HostileHelperArgs()) {
    // No argument of a real command line holds a NUL.
    bool nul = false;
    for (const auto& a : c.args) nul = nul || a.find('\0') != std::string::npos;
    if (nul) continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"__privileged-uninstall-app-v1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Run(Installed(), args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Logged(run.output).rfind(kFailed + "quorvantide: privileged app removal refused: ", 0), 0u) << run.output;
  }
  EXPECT_TRUE(fs::exists(root_ / "var/lib/Ostrevale/Saxel/data.bin"));
}

// Killed as it deletes (on the first deletion inotify reports), the next
// run goes through the same checks and completes the removal.
TEST_F(HelperProcess, KilledInsideTheDeletionTheNextRunCompletes) {
  fs::create_directories(dir_.path() / "backups");
  const fs::path data = root_ / "var/lib/Ostrevale/Saxel";
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(data / ("d" + std::to_string(i)));
    std::ofstream(data / ("d" + std::to_string(i)) / "f") << i;
  }
  const std::vector<std::string> args = {"__privileged-uninstall-app-v1", "saxel", "purge",
                                         appuninstall::testing::HexOf((dir_.path() / "backups").string())};
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data / "d0").c_str(), IN_DELETE | IN_DELETE_SELF), 0);
  std::vector<std::string> argv_text = {Installed().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string machine = "QUORVANTIDE_MACHINE_ROOT=" + root_.string();
  std::vector<char*> envp = {machine.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, Installed().c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // d0 is the first or a later folder deleted; whichever, the helper is
  // inside its deletion when anything in it goes.
  // Or it ended without deleting anything, which the second run shows.
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(exited, 0);
  pollfd waits[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
  ASSERT_GT(::poll(waits, 2, -1), 0);
  ::kill(pid, SIGKILL);
  ::close(exited);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(watch);
  EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
  auto again = Run(Installed(), args);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(Logged(again.output), "quorvantide: removed Saxel (purge true)\n");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(dir_.path() / "backups"));
}

}  // namespace
