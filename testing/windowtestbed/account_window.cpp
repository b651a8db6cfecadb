#include "account_window.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "machine_program.h"
#include "platform/detachedstart.h"
#include "platform/testing/machinevariables.h"
#include "testmachineprompt/prompt_server.h"

namespace windowtestbed {

namespace {

namespace fs = std::filesystem;

// Where the prompt's client finds the machine's prompt.
constexpr const char* kPromptSocketVariable = "QUORVANTIDE_TESTMACHINE_PROMPT";
constexpr auto kLookEvery = std::chrono::milliseconds(200);
// A window and the updater hand over to each other; a gap shorter than this
// between them is not the run's end.
constexpr int kQuietLooksToEnd = 10;
constexpr auto kGraceToClose = std::chrono::seconds(5);

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

bool Exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// logind's record of the account's graphical session on the display, led
// by a process of the account that holds the display's variables, as a
// desktop session's leader does.
errors::Result<pid_t> SignIn(const AccountWindow::Options& o, const std::vector<std::string>& display) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  env.insert(env.end(), display.begin(), display.end());
  const pid_t leader = TRY(platform::StartDetached(
      {.argv = {"/bin/sleep", "infinity"}, .env = env,
       .account = platform::DetachedAccount{o.account.uid, o.account.gid, {o.account.gid}}}));
  const fs::path sessions = o.machineRoot / "run/systemd/sessions";
  std::error_code ec;
  fs::create_directories(sessions, ec);
  std::ofstream record(sessions / "c1", std::ios::trunc);
  record << "UID=" << o.account.uid << "\nUSER=" << o.account.name
         << "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSCOPE=session-c1.scope\n"
         << "DISPLAY=" << o.display << "\nLEADER=" << leader << "\n";
  if (!record.flush()) {
    ::kill(leader, SIGKILL);
    return errors::Errorf("testbed: cannot write the session's record in %s", sessions.string());
  }
  return leader;
}

}  // namespace

std::vector<std::string> AccountWindow::MachineVariables() const {
  std::vector<std::string> vars{
      "QUORVANTIDE_MACHINE_ROOT=" + options_.machineRoot.string(),
      "QUORVANTIDE_PKEXEC=" + options_.prompt.string(),
      std::string(kPromptSocketVariable) + "=" + (options_.folder / "prompt.sock").string(),
      "QUORVANTIDE_TESTMACHINE_SETTINGS=" + options_.settings.string(),
      "QUORVANTIDE_TESTMACHINE_CONSOLE=" + options_.console.string(),
  };
  if (!options_.picture.empty()) vars.push_back("QUORVANTIDE_TESTMACHINE_PICTURE=" + options_.picture.string());
  if (!options_.elements.empty()) {
    vars.push_back("QUORVANTIDE_TESTMACHINE_ELEMENTS=" + options_.elements.string());
    vars.push_back("QUORVANTIDE_TESTMACHINE_SELECT=" + Joined(options_.selectors));
  }
  return vars;
}

errors::Result<std::unique_ptr<AccountWindow>> AccountWindow::Start(const Options& options) {
  std::unique_ptr<AccountWindow> w(new AccountWindow());
  w->options_ = options;
  const auto& account = options.account;
  const auto machine = w->MachineVariables();

  std::vector<std::string> display{"DISPLAY=" + options.display};
  std::error_code ec;
  if (!options.xauthority.empty() && fs::is_regular_file(options.xauthority, ec)) {
    const fs::path copy = account.home / ".Xauthority";
    fs::copy_file(options.xauthority, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return errors::Errorf("testbed: cannot copy %s: %s", options.xauthority.string(), ec.message());
    (void)!::chown(copy.c_str(), account.uid, account.gid);
    display.push_back("XAUTHORITY=" + copy.string());
  }

  // The root side of the prompt: as pkexec, a clean environment, here with
  // the machine's variables; only the account may ask, and only for programs
  // installed on the machine.
  std::vector<fs::path> roots{options.machineRoot};
  std::error_code unresolved;
  if (auto system = fs::canonical(options.machineRoot / "usr/lib/quorvantide/system", unresolved); !unresolved) {
    roots.push_back(system);
  }
  const fs::path declined = options.promptFolder / "prompt-declined";
  // A socket a killed run left behind is no one's.
  std::filesystem::remove(options.folder / "prompt.sock", ec);
  w->prompt_ = TRY(testmachineprompt::PromptServer::Start(
      options.folder / "prompt.sock",
      {.caller = account.uid,
       .allowed =
           [roots](const fs::path& program) {
             if (IsMachinesProgram(roots, program)) return true;
             std::cerr << "testbed: the prompt refused " << program.string() << ", which is none of the machine's"
                       << std::endl;
             return false;
           },
       .environment = machine,
       .kept = platform::testing::kMachineVariables,
       .declined = [declined] {
         std::error_code gone;
         return fs::exists(declined, gone);
       }}));

  w->session_ = TRY(SignIn(options, display));

  std::vector<std::string> env{"HOME=" + account.home.string(), "USER=" + account.name, "LOGNAME=" + account.name,
                               "PATH=/usr/local/bin:/usr/bin:/bin",
                               "XDG_RUNTIME_DIR=/run/user/" + std::to_string(account.uid)};
  env.insert(env.end(), display.begin(), display.end());
  env.insert(env.end(), machine.begin(), machine.end());
  // The program's log of every call its page binds, where the run asks.
  if (const char* calls = std::getenv("QUORVANTIDE_LOG_BOUND_CALLS")) env.push_back(std::string("QUORVANTIDE_LOG_BOUND_CALLS=") + calls);
  // Its output in the account's home, as the machine's folder is root's.
  TRY(platform::StartDetached({.argv = {"/bin/sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", options.program.string(),
                                        (account.home / "window.log").string()},
                               .env = env, .workingDir = account.home,
                               .account = platform::DetachedAccount{account.uid, account.gid, {account.gid}}}));
  return w;
}

std::vector<pid_t> AccountWindow::Windows() const { return options_.windows(); }

void AccountWindow::WaitUntilClosed() {
  // The program the run started may not have a window yet at the first
  // looks; a window that never comes ends the run after a longer wait.
  int quiet = -kQuietLooksToEnd * 5;
  while (!ending_.load() && quiet < kQuietLooksToEnd) {
    const bool busy = !Windows().empty() || prompt_->Running() > 0;
    quiet = busy ? 0 : quiet + 1;
    std::this_thread::sleep_for(kLookEvery);
  }
}

void AccountWindow::End() {
  // Ctrl-C's thread and the run's own end may both end the run.
  std::lock_guard lock(endMutex_);
  ending_.store(true);
  for (pid_t pid : Windows()) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kGraceToClose;
  while (!Windows().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLookEvery);
  for (pid_t pid : Windows()) ::kill(pid, SIGKILL);
  if (prompt_) prompt_->Stop();
  if (session_ > 0 && Exists(session_)) ::kill(session_, SIGKILL);
}

AccountWindow::~AccountWindow() { End(); }

}  // namespace windowtestbed
