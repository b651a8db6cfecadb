// The elevated scripts as the live platform runs them: through the real
// stand-in program, on a machine state under a temporary machine root
// whose path holds both kinds of apostrophe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "appupdate/windowsprocesses.h"

#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"
#include "testsupport/program.h"
#include "powershellstandin/powershellstandin.h"
#include "zevkoinstall/verification.h"
#include "zevkouninstall/facade.h"
#include "appuninstall/removal.h"

namespace powershellstandin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, so comparing with expected text also
// proves the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ElevatedScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP only returns from this function; previous_ is then still empty, which TearDown
    // checks before it restores the table.
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated scripts run directly only as root";
    // The curly and the plain apostrophe both close a PowerShell string, so a path in a script
    // must have them doubled and read back correctly.
    root_ = dir_ / "O\u2019Brien's machine";
    fs::create_directories(root_);
    ::chmod(dir_.path().c_str(), 0755);
    ::setenv("QUORVANTIDE_MACHINE_ROOT", root_.c_str(), 1);
    // Swaps the process-wide table and keeps the old one, so that later tests in this process do
    // not look folders up on this machine.
    previous_ = platform::SetKnownFolders(platform::LinuxKnownFolders());
    pf_ = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles).value();
    sm_ = platform::GetKnownFolder(platform::KnownFolder::kCommonPrograms).value();
  }
  void TearDown() override {
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    if (previous_) platform::SetKnownFolders(previous_);
  }
  zevkouninstall::LivePlatform Live(zevkouninstall::SystemCalls sys = zevkouninstall::LinuxSystemCalls()) {
    return zevkouninstall::LivePlatform(std::move(sys), pf_, sm_, QV_SYSTEM_DIR);
  }
  // The stream is a temporary and closes at the end of its statement, so the content is written
  // out before the mode is set. The explicit mode makes the result independent of the umask.
  void Write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }

  platform::testing::TempDir dir_;
  fs::path root_, pf_, sm_;
  platform::KnownFolderTable previous_;
  context::Context ctx_ = context::Context::Background();
};

// Runs the whole way from the live platform to the native clean-up, with a running service and
// with neighbours in both folders that must survive it.
TEST_F(ElevatedScripts, CleanupRemovesServiceFolderAndShortcutOnly) {
  // The loop ends only when something stops it, so the process being gone later shows that the
  // clean-up did stop the service.
  auto daemon = pf_ / "Ostrevale/Zevko/zevko-daemon.exe";
  Write(daemon, "#!/bin/sh\nwhile :; do sleep 0.1; done\n", 0755);
  Write(pf_ / "Ostrevale/Zevko/data/state.db", "x");
  Write(pf_ / "Ostrevale/Other/keep.txt", "keep");
  Write(sm_ / "Zevko/Zevko.lnk", "");
  Write(sm_ / "Zevko/Other.lnk", "");
  ASSERT_TRUE(platform::RegisterService(
      {"OstrevaleZevko", "LocalSystem", platform::kServiceStopped, 0, daemon.string(), {}}));
  auto pid = platform::StartService("OstrevaleZevko");
  ASSERT_TRUE(pid) << pid.error().Message();

  auto live = Live();
  EXPECT_TRUE(live.TrustedArtifactsRemain(ctx_).value());
  auto cleaned = live.CleanupFallback(ctx_);
  ASSERT_TRUE(cleaned) << cleaned.error().Message();

  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko"));
  bool gone = false;
  // Signal 0 only tests whether the process exists. Its end may come a little after the clean-up
  // returns, so the test waits up to 500 × 10 ms, five seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(static_cast<pid_t>(*pid), 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the service was stopped";
  EXPECT_FALSE(fs::exists(pf_ / "Ostrevale/Zevko"));
  EXPECT_TRUE(fs::exists(pf_ / "Ostrevale/Other/keep.txt"));
  EXPECT_FALSE(fs::exists(sm_ / "Zevko/Zevko.lnk"));
  EXPECT_TRUE(fs::exists(sm_ / "Zevko/Other.lnk"));
  EXPECT_FALSE(live.TrustedArtifactsRemain(ctx_).value());
  EXPECT_TRUE(live.VerifyAbsent(ctx_).value());
  EXPECT_TRUE(live.CleanupFallback(ctx_)) << "nothing left is no failure";
}

// The direct deletion is replaced by one that fails with EACCES and removes nothing, so the value
// can only have gone through the elevated script. The counter shows that the direct way was tried,
// and just once.
TEST_F(ElevatedScripts, RetainedAccountIsDeletedByTheElevatedScriptWhenTheDirectDeletionIsRefused) {
  ASSERT_TRUE(platform::WriteMachineString(zevkouninstall::kZevkoRegistryKey, "serviceAccount", ".\\alice"));
  auto sys = zevkouninstall::LinuxSystemCalls();
  int direct = 0;
  sys.delete_machine_value = [&](std::string_view, std::string_view) -> errors::Result<void> {
    ++direct;
    return std::unexpected(platform::MakeSysError("open", "registry", EACCES));
  };
  auto removed = Live(sys).RemoveRetainedAccount(ctx_);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(direct, 1);
  EXPECT_FALSE(platform::ReadMachineString(zevkouninstall::kZevkoRegistryKey, "serviceAccount"));
}

// An unknown inner script travels through the wrapper to runOther, whose failure code 1 comes back
// through both processes. The second call sends a known script; no value was written in this test,
// so it also covers deleting one that is absent.
TEST_F(ElevatedScripts, TheElevatedScriptsExitCodeComesBack) {
  auto failed = Live().RunElevatedPowerShell(ctx_, "throw 'not one of ours'\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(zevkouninstall::ExitCodeOf(failed.error()), 1);
  EXPECT_TRUE(Live().RunElevatedPowerShell(ctx_, zevkouninstall::retainedAccountScript()));
}

TEST_F(ElevatedScripts, ADismissedPromptIs1223) {
  // The program run unelevated, as nobody, with a prompt that is dismissed.
  auto prompt = dir_ / "pkexec";
  Write(prompt, "#!/bin/sh\nexit 126\n", 0755);
  auto wrapper = zevkouninstall::elevatedPowerShellWrapper(
      fs::path(QV_SYSTEM_DIR) / "WindowsPowerShell/v1.0/powershell.exe",
      zevkoinstall::encodePowerShellCommand(zevkouninstall::retainedAccountScript()));
  platform::ProcessOptions options{.env = std::vector<std::string>{"QUORVANTIDE_PKEXEC=" + prompt.string(),
                                                                   "PATH=/usr/bin:/bin"},
                                   .windowsExitCodes = true};
  auto run = platform::RunProcess(ctx_, "/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   std::string(QV_SYSTEM_DIR) + "/WindowsPowerShell/v1.0/powershell.exe", "-NoLogo",
                                   "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                   zevkoinstall::encodePowerShellCommand(wrapper)},
                                  options);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 1223) << run->output;
}

// The paths in the script are read correctly, yet building it again from them gives a shorter
// text, so the clean-up is not recognised. The file still being there matters more than the code,
// since a clean-up that ran and then failed would also give 1.
TEST_F(ElevatedScripts, OnlyTheExactScriptsAreActedOn) {
  Write(pf_ / "Ostrevale/Zevko/Zevko.exe", "");
  // The clean-up with one line more is another script.
  auto script = zevkouninstall::cleanupFallbackScript(pf_, sm_) + "Write-Output 'more'\n";
  auto run = Live().RunElevatedPowerShell(ctx_, script);
  ASSERT_FALSE(run);
  EXPECT_EQ(zevkouninstall::ExitCodeOf(run.error()), 1);
  EXPECT_TRUE(fs::exists(pf_ / "Ostrevale/Zevko/Zevko.exe"));
}

// The comparison is exact once the " (deleted)" mark is taken off: a difference in case, a longer
// extension or another folder is enough to fail, and an empty path matches nothing.
TEST(InstalledProgram, TheStartAndTheWindowProgramUnderProgramFilesOnly) {
  const struct {
    const char* executable;
    bool installed;
  } cases[] = {
      {"/m/opt/Ostrevale/Quorvantide/Quorvantide.exe", true},
      {"/m/opt/Ostrevale/Quorvantide/Quorvantide.exe (deleted)", true},
      {"/m/opt/Ostrevale/libexec/quorvantide-window", true},
      {"/m/opt/Ostrevale/libexec/quorvantide-window (deleted)", true},
      {"/m/opt/Ostrevale/Quorvantide/quorvantide.exe", false},
      {"/m/opt/Ostrevale/Quorvantide/quorvantide-updater.exe", false},
      {"/m/opt/Ostrevale/Zevko/Quorvantide.exe", false},
      {"/home/alice/Quorvantide.exe", false},
      {"/m/opt/Ostrevale/Quorvantide/Quorvantide.exe.old", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInstalledProgram(c.executable, "/m/opt"), c.installed) << c.executable;
  }
}

// The exit wait's check through the real stand-in program, against real
// processes on a machine under a temporary root.
class ExitWaitCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    pf_ = dir_ / "opt";
    for (auto* rel : {"opt/Ostrevale/Quorvantide/Quorvantide.exe", "opt/Ostrevale/libexec/quorvantide-window",
                      "elsewhere/Quorvantide.exe"}) {
      fs::create_directories((dir_ / rel).parent_path());
      // A real binary is needed: for a shell script /proc/PID/exe names the interpreter, not the
      // script, and the check would not see it.
      fs::copy_file("/bin/sleep", dir_ / rel);
      ::chmod((dir_ / rel).c_str(), 0755);
    }
  }
  void TearDown() override {
    // Only programs a failed test left running are still listed, as Stop takes its own out; a pid
    // that was already reaped could belong to another process by now.
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Runs program as uid; returns once it executes.
  pid_t Start(const fs::path& program, uid_t uid) {
    const pid_t pid = testsupport::StartProgram({program.string(), "1000"}, [uid] {
      // The groups go first and the user id last, because after setuid the process no longer has
      // the right to change its groups.
      return uid == ::geteuid() || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
    });
    EXPECT_GT(pid, 0) << "the program did not start";
    // A pid of -1 must not be kept: kill(-1, SIGKILL) would signal every process the test may
    // signal.
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // Waits for the process after killing it, so it has surely left /proc before the next check.
  void Stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(started_, pid);
  }
  int Check() {
    platform::ProcessOptions options{.env = std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + dir_.path().string()},
                                     .windowsExitCodes = true};
    auto run = platform::RunProcess(context::Context::Background(),
                                    std::string(QV_SYSTEM_DIR) + "/WindowsPowerShell/v1.0/powershell.exe",
                                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                     std::string(appupdate::quorvantideExitWaitScript)},
                                    options);
    EXPECT_TRUE(run) << run.error().Message();
    return run ? run->exitCode : -1;
  }

  platform::testing::TempDir dir_;
  fs::path pf_;
  std::vector<pid_t> started_;
};

// Each round starts one program and expects its code, then ends it and expects 0, so no result can
// come from the round before. The copy outside the installation has the same file name, which
// shows that the path and not the name decides.
TEST_F(ExitWaitCheck, OneWhileAProcessOfTheInstalledProgramRunsZeroOnceItIsGone) {
  const struct {
    const char* program;
    bool otherUser;
    int whileRunning;
  } cases[] = {
      {"opt/Ostrevale/Quorvantide/Quorvantide.exe", false, 1},
      {"opt/Ostrevale/libexec/quorvantide-window", false, 1},
      {"opt/Ostrevale/Quorvantide/Quorvantide.exe", true, 1},
      {"opt/Ostrevale/libexec/quorvantide-window", true, 1},
      {"elsewhere/Quorvantide.exe", false, 0},
  };
  EXPECT_EQ(Check(), 0) << "nothing runs yet";
  for (const auto& c : cases) {
    if (c.otherUser && ::geteuid() != 0) continue;
    pid_t pid = Start(dir_ / c.program, c.otherUser ? 65534 : ::geteuid());
    EXPECT_EQ(Check(), c.whileRunning) << c.program << (c.otherUser ? " as nobody" : "");
    Stop(pid);
    EXPECT_EQ(Check(), 0) << c.program << " ended";
  }
}

TEST_F(ExitWaitCheck, OnlyTheExactScriptIsAnswered) {
  // Refusal and "running" are both 1. That nothing runs is shown first, so the 1 below can only be
  // the refusal.
  EXPECT_EQ(Check(), 0);
  platform::ProcessOptions options{.env = std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + dir_.path().string()},
                                   .windowsExitCodes = true};
  auto run = platform::RunProcess(context::Context::Background(),
                                  std::string(QV_SYSTEM_DIR) + "/WindowsPowerShell/v1.0/powershell.exe",
                                  {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                   "if (Get-Process -Name Quorvantide) { exit 1 }"},
                                  options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 1) << "refused as a script that throws, not answered";
}

// The app removal's helper as the remover elevates it: a stand-in helper
// beside a path with both kinds of apostrophe, which notes its arguments
// and exits with the code it is given.
class ElevatedHelper : public ElevatedScripts {
 protected:
  void SetUp() override {
    ElevatedScripts::SetUp();
    // A skip in the base SetUp returns only from there; without this check the rest would go on
    // with pf_ still empty and create folders under the working directory.
    if (IsSkipped()) return;
    // Only the installation's own executable is elevated: root's, in
    // folders only root may change.
    tools_ = pf_ / "Ostrevale/Quorvantide/O\u2019Neil's tools";
    fs::create_directories(tools_);
    out_ = dir_ / "out";
    // Open to all users: a prompt in a test may grant by running the program as the unprivileged
    // caller, and the helper then has to write its args file here.
    fs::create_directories(out_);
    ::chmod(out_.c_str(), 0777);
    helper_ = tools_ / "quorvantide.exe";
    Write(helper_, HelperScript(), 0755);
  }
  // Builds a shell script that writes one argument per line to the args file and then exits with
  // the number in the code file. Since out_ lies outside root_, its path carries none of root_'s
  // apostrophes into the single quotes here.
  std::string HelperScript() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (out_ / "args").string() + "'\nexit $(cat '" +
           (out_ / "code").string() + "')\n";
  }
  void ExitWith(int status) { Write(out_ / "code", std::to_string(status) + "\n", 0644); }
  // The program on wrapper as nobody (unelevated), with the machine root
  // and the prompt its environment names.
  errors::Result<platform::ProcessResult> RunUnelevated(const std::string& powerShell, const std::string& wrapper,
                                                        const fs::path& prompt) {
    platform::ProcessOptions options{.env = std::vector<std::string>{"QUORVANTIDE_PKEXEC=" + prompt.string(),
                                                                     "QUORVANTIDE_MACHINE_ROOT=" + root_.string(),
                                                                     "PATH=/usr/bin:/bin"},
                                     .windowsExitCodes = true};
    return platform::RunProcess(ctx_, "/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups", powerShell, "-NoLogo",
                                 "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                 zevkoinstall::encodePowerShellCommand(wrapper)},
                                options);
  }
  errors::Result<appuninstall::WindowsRemover> Remover() {
    auto sys = zevkouninstall::LinuxSystemCalls();
    sys.known_folder = [](platform::KnownFolder folder) -> errors::Result<fs::path> {
      if (folder == platform::KnownFolder::kSystem) return fs::path(QV_SYSTEM_DIR);
      return platform::GetKnownFolder(folder);
    };
    // Names the helper as the executable to elevate, so the remover starts that and not the test
    // binary.
    return appuninstall::NewWindowsRemover([this]() -> errors::Result<std::string> { return helper_.string(); }, sys);
  }

  fs::path tools_, out_, helper_;
};

TEST_F(ElevatedHelper, RunsTheHelperModeAndPassesItsExitCodeBack) {
  auto remover = Remover();
  ASSERT_TRUE(remover) << remover.error().Message();
  const std::vector<std::string> args = {"__privileged-uninstall-app-v1", "saxel", "purge", "2f7372762f62"};
  // The helper's own exit status, and the code the remover reads.
  const std::pair<int, int> cases[] = {{0, 0}, {91, 91}, {199, 1223}, {1, 1}};
  // A status of 199 stands for 1223, since 1223 is 4 × 256 + 199 and the status keeps only the low
  // byte. The codes 0, 1 and 91 come back unchanged.
  for (const auto& [status, code] : cases) {
    // Without this the arguments noted in the round before would pass the check below.
    fs::remove(out_ / "args");
    ExitWith(status);
    auto run = remover->Elevate(ctx_, args);
    EXPECT_EQ(appuninstall::exitCode(run ? std::nullopt : std::optional(run.error())), code) << status;
    EXPECT_EQ(ReadFile(out_ / "args"), "__privileged-uninstall-app-v1\nsaxel\npurge\n2f7372762f62\n") << status;
  }
}

TEST_F(ElevatedHelper, StartsNoOtherModeAndNoOtherScript) {
  // With 0 set, a helper that did run would make the call succeed, so the failures below cannot be
  // the helper's own.
  ExitWith(0);
  auto other = Live().RunElevatedPowerShell(ctx_, appuninstall::ElevatedHelperScript(helper_.string(), {"--purge-all"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(zevkouninstall::ExitCodeOf(other.error()), 1);
  // One line more than the remover writes.
  auto longer = Live().RunElevatedPowerShell(
      ctx_, appuninstall::ElevatedHelperScript(helper_.string(), {"__privileged-uninstall-app-v1", "saxel"}) +
                "Remove-Item -Recurse C:\\\n");
  ASSERT_FALSE(longer);
  EXPECT_EQ(zevkouninstall::ExitCodeOf(longer.error()), 1);
  EXPECT_FALSE(fs::exists(out_ / "args")) << "the helper never ran";
}

// A copy the user could change is never started, wherever it claims to be.
TEST_F(ElevatedHelper, OnlyTheInstalledExecutableIsElevated) {
  ExitWith(0);
  const std::vector<std::string> args = {"__privileged-uninstall-app-v1", "saxel"};
  // arrange runs after the helper is written, because Write sets the mode to 0755 and would undo a
  // change made to the file earlier.
  struct Case {
    const char* name;
    fs::path helper;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"outside the installation", dir_ / "copy/quorvantide.exe", [] {}},
      {"in a folder others may write", tools_ / "quorvantide.exe", [this] { ::chmod(tools_.c_str(), 0777); }},
      {"writable by its group", tools_ / "quorvantide.exe", [this] { ::chmod(helper_.c_str(), 0775); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.helper, HelperScript(), 0755);
    c.arrange();
    auto run = Live().RunElevatedPowerShell(ctx_, appuninstall::ElevatedHelperScript(c.helper.string(), args));
    ASSERT_FALSE(run);
    EXPECT_EQ(zevkouninstall::ExitCodeOf(run.error()), 1);
    EXPECT_FALSE(fs::exists(out_ / "args")) << "the helper never ran";
    ::chmod(tools_.c_str(), 0755);
    ::chmod(helper_.c_str(), 0755);
  }
  // With the modes restored the installed helper is started, so each refusal above came from the
  // one thing its case changed.
  ASSERT_TRUE(Live().RunElevatedPowerShell(ctx_, appuninstall::ElevatedHelperScript(helper_.string(), args)));
  EXPECT_EQ(ReadFile(out_ / "args"), "__privileged-uninstall-app-v1\nsaxel\n");
}

// Follows three helper codes to the remover's results: 91 becomes the refusal for an overlapping
// data folder, 199 returns as 1223 and becomes ErrCanceled, and 0 is success. The arguments are
// passed without the mode; the file at the end shows that Remove puts it in front.
TEST_F(ElevatedHelper, TheRemoverReadsTheHelpersAnswer) {
  auto remover = Remover();
  ASSERT_TRUE(remover) << remover.error().Message();
  auto saxel = *appdescriptor::Lookup("saxel");
  const appuninstall::Request request{.Purge = true, .Protected = {"/srv/b"}};
  ExitWith(91);
  auto refused = remover->Remove(ctx_, saxel, request, {"saxel", "purge", "2f7372762f62"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "escalate: purge refused: a data folder overlaps a protected location: Saxel");
  ExitWith(199);
  auto canceled = remover->Remove(ctx_, saxel, request, {"saxel", "purge", "2f7372762f62"});
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error(), appuninstall::ErrCanceled);
  ExitWith(0);
  EXPECT_TRUE(remover->Remove(ctx_, saxel, request, {"saxel", "purge", "2f7372762f62"}));
  EXPECT_EQ(ReadFile(out_ / "args"), "__privileged-uninstall-app-v1\nsaxel\npurge\n2f7372762f62\n");
}

// A prompt a test names is asked by root too: it grants (it sees the
// helper's command line) or is dismissed (1223, the helper never runs).
TEST_F(ElevatedHelper, ANamedPromptIsAskedByRootToo) {
  const std::vector<std::string> args = {"__privileged-uninstall-app-v1", "corvinel"};
  const auto prompt = dir_ / "pkexec";
  const auto asked = out_ / "asked";
  struct Case {
    std::string prompt;
    int code;
    bool helperRan;
  };
  // Both prompts note their first argument, which runElevated makes the program to elevate; one
  // then runs the command line it got, the other exits with 126 as pkexec does when dismissed.
  const Case cases[] = {
      {"#!/bin/sh\necho \"$1\" > '" + asked.string() + "'\nexec \"$@\"\n", 0, true},
      {"#!/bin/sh\necho \"$1\" > '" + asked.string() + "'\nexit 126\n", 1223, false},
  };
  ExitWith(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    fs::remove(out_ / "args");
    fs::remove(asked);
    Write(prompt, c.prompt, 0755);
    ::setenv("QUORVANTIDE_PKEXEC", prompt.c_str(), 1);
    auto run = Live().RunElevatedPowerShell(ctx_, appuninstall::ElevatedHelperScript(helper_.string(), args));
    ::unsetenv("QUORVANTIDE_PKEXEC");
    EXPECT_EQ(run ? 0 : zevkouninstall::ExitCodeOf(run.error()).value_or(-1), c.code);
    // The prompt sees PowerShell and not the helper: the helper is started later, by the elevated
    // PowerShell through runProgram, without a prompt of its own.
    EXPECT_EQ(ReadFile(asked), std::string(QV_SYSTEM_DIR) + "/WindowsPowerShell/v1.0/powershell.exe\n");
    EXPECT_EQ(fs::exists(out_ / "args"), c.helperRan);
  }
}

// The two builds of the program, and whether each asks the prompt its
// environment names.
struct NamedPromptCase {
  const char* build;
  std::string system;
  bool asked;
};
const NamedPromptCase kNamedPromptCases[] = {
    {"test machine", QV_SYSTEM_DIR, true},
    {"installed", QV_PRODUCTION_SYSTEM_DIR, false},
};

// Run as root by a process that kept an unprivileged caller's environment,
// only the test machine's build asks the prompt that environment names; the
// installed build runs the elevated PowerShell itself, as root needs no
// prompt.
TEST_F(ElevatedHelper, OnlyTheTestMachinesBuildAsksANamedPromptAsRoot) {
  const auto prompt = dir_ / "pkexec";
  const auto asked = out_ / "asked";
  // This prompt grants, so the inner command fails with 1 in both builds and only the asked file
  // tells them apart.
  Write(prompt, "#!/bin/sh\necho \"$1\" > '" + asked.string() + "'\nexec \"$@\"\n", 0755);
  for (const auto& c : kNamedPromptCases) {
    SCOPED_TRACE(c.build);
    fs::remove(asked);
    const auto powerShell = c.system + "/WindowsPowerShell/v1.0/powershell.exe";
    // The inner command is none of ours: it fails (1) wherever it runs.
    const auto wrapper = zevkouninstall::elevatedPowerShellWrapper(
        powerShell, zevkoinstall::encodePowerShellCommand("throw 'not one of ours'\n"));
    platform::ProcessOptions options{.env = std::vector<std::string>{"QUORVANTIDE_PKEXEC=" + prompt.string(),
                                                                     "QUORVANTIDE_MACHINE_ROOT=" + root_.string(),
                                                                     "PATH=/usr/bin:/bin"},
                                     .windowsExitCodes = true};
    auto run = platform::RunProcess(ctx_, powerShell,
                                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                     zevkoinstall::encodePowerShellCommand(wrapper)},
                                    options);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, 1) << run->output;
    EXPECT_EQ(fs::exists(asked), c.asked);
  }
}

// Run unelevated with a prompt named in its environment, only the test
// machine's build asks it; the installed build asks pkexec whatever the
// environment names (and with no pkexec on the machine "RunAs" fails).
TEST_F(ElevatedHelper, OnlyTheTestMachinesBuildAsksANamedPromptForAnUnelevatedCaller) {
  const auto prompt = dir_ / "pkexec";
  const auto asked = out_ / "asked";
  Write(prompt, "#!/bin/sh\necho \"$1\" > '" + asked.string() + "'\nexit 126\n", 0755);
  ExitWith(0);
  for (const auto& c : kNamedPromptCases) {
    SCOPED_TRACE(c.build);
    fs::remove(asked);
    fs::remove(out_ / "args");
    const auto powerShell = c.system + "/WindowsPowerShell/v1.0/powershell.exe";
    const auto script =
        appuninstall::ElevatedHelperScript(helper_.string(), {"__privileged-uninstall-app-v1", "corvinel"});
    const auto wrapper =
        zevkouninstall::elevatedPowerShellWrapper(powerShell, zevkoinstall::encodePowerShellCommand(script));
    auto run = RunUnelevated(powerShell, wrapper, prompt);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(fs::exists(asked), c.asked) << run->output;
    EXPECT_FALSE(fs::exists(out_ / "args")) << "the helper ran without a granting prompt";
    if (c.asked) {
      EXPECT_EQ(ReadFile(asked), powerShell + "\n");
      EXPECT_EQ(run->exitCode, 1223) << run->output;
    } else {
      // The code itself depends on whether the machine has pkexec and what it answers, so the test
      // rules out just the named prompt's answer.
      EXPECT_NE(run->exitCode, 1223) << run->output;
    }
  }
}

// Unelevated, the prompt decides: it grants (the helper runs and its code
// comes back), is dismissed (1223, the helper never runs) or fails.
TEST_F(ElevatedHelper, ThePromptDecidesForAnUnelevatedCaller) {
  auto powerShell = std::string(QV_SYSTEM_DIR) + "/WindowsPowerShell/v1.0/powershell.exe";
  auto script = appuninstall::ElevatedHelperScript(helper_.string(), {"__privileged-uninstall-app-v1", "corvinel"});
  auto wrapper = zevkouninstall::elevatedPowerShellWrapper(powerShell, zevkoinstall::encodePowerShellCommand(script));
  struct Case {
    const char* prompt;
    int helperStatus;
    int code;
    bool helperRan;
  };
  // Two rows end in 1223 for different reasons: in one the helper ran and exited with 199, in the
  // other the prompt gave 126. helperRan tells them apart. Only 126 is translated as a dismissal,
  // so a prompt's 127 passes through as it is.
  const Case cases[] = {
      {"#!/bin/sh\nexec \"$@\"\n", 91, 91, true},
      {"#!/bin/sh\nexec \"$@\"\n", 199, 1223, true},
      {"#!/bin/sh\nexit 126\n", 0, 1223, false},
      {"#!/bin/sh\nexit 127\n", 0, 127, false},
  };
  for (const auto& c : cases) {
    fs::remove(out_ / "args");
    ExitWith(c.helperStatus);
    auto prompt = dir_ / "pkexec";
    Write(prompt, c.prompt, 0755);
    auto run = RunUnelevated(powerShell, wrapper, prompt);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, c.code) << c.prompt << run->output;
    EXPECT_EQ(fs::exists(out_ / "args"), c.helperRan) << c.prompt;
  }
}

}  // namespace
}  // namespace powershellstandin
