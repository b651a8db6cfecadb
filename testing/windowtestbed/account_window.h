// The console run's window as a user has it: the program installed on the
// machine, started as the machine's desktop account on the display, signed
// in as logind records a graphical session, elevating through the
// machine's prompt (testmachineprompt: a root helper that starts what the
// account may elevate and checks who asks), and followed across its own
// update: the updater closes the window, installs the new release and
// starts it again as the account, and the run goes on with that window.
//
//   auto window = TRY(windowtestbed::AccountWindow::Start(options));
//   window->WaitUntilClosed();   // every window of the program and the updater ended
//   window->End();               // or ends them (Ctrl-C)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_account.h"
#include "seam/errors/errors.h"

namespace testmachineprompt {
class PromptServer;
}

namespace windowtestbed {

class AccountWindow {
 public:
  struct Options {
    DesktopAccount account;
    // QUORVANTIDE_MACHINE_ROOT of the machine.
    std::filesystem::path machineRoot;
    // The testbed's folder, where the prompt's socket lies.
    std::filesystem::path folder;
    // The installed "Quorvantide.exe".
    std::filesystem::path program;
    // The processes of the program's windows (the installed program, or
    // the window program it starts), wherever they came from.
    std::function<std::vector<pid_t>()> windows;
    // The prompt's client, the account's QUORVANTIDE_PKEXEC.
    std::filesystem::path prompt;
    // Where "prompt-declined" may say the prompt is dismissed.
    std::filesystem::path promptFolder;
    // The machine's settings file (QUORVANTIDE_TESTMACHINE_SETTINGS).
    std::filesystem::path settings;
    // The console's FIFO (QUORVANTIDE_TESTMACHINE_CONSOLE).
    std::filesystem::path console;
    std::string display;
    // The display's authority file, copied into the account's home.
    std::filesystem::path xauthority;
    // Optional: the window's picture and the page's element boxes.
    std::filesystem::path picture;
    std::filesystem::path elements;
    std::vector<std::string> selectors;
  };

  static errors::Result<std::unique_ptr<AccountWindow>> Start(const Options& options);
  ~AccountWindow();
  AccountWindow(const AccountWindow&) = delete;
  AccountWindow& operator=(const AccountWindow&) = delete;

  // Returns once no window of the installed program runs and no program
  // the prompt started runs (the updater between two windows), or End().
  void WaitUntilClosed();
  // Closes every window of the program, ends what the prompt started and
  // signs the account out; from any thread, any number of times.
  void End();

 private:
  AccountWindow() = default;
  std::vector<pid_t> Windows() const;
  std::vector<std::string> MachineVariables() const;

  Options options_;
  std::unique_ptr<testmachineprompt::PromptServer> prompt_;
  pid_t session_ = -1;
  std::atomic<bool> ending_{false};
  std::mutex endMutex_;
};

}  // namespace windowtestbed
