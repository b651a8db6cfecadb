// The installer's busy lock seen by a process of its own, which the tests
// run as another account (setpriv):
//
//   platform_installerbusy_account hold-shared
//     takes a shared lock on every file of the busy lock it may open,
//     prints "held:" and the names locked, and keeps them until its
//     standard input ends.
//   platform_installerbusy_account busy
//     prints "busy", "free" or "error <text>" as InstallerBusy answers.
//
// The machine state lies where QUORVANTIDE_MACHINE_ROOT says.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/machinestate.h"

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "busy") {
    auto busy = platform::InstallerBusy();
    std::cout << (!busy ? "error " + busy.error().Message() : *busy ? "busy" : "free") << std::endl;
    return 0;
  }
  if (command != "hold-shared") return 2;
  std::vector<platform::UniqueFd> held;
  std::string line = "held:";
  auto folder = platform::MachineStateFolder(platform::kInstallerFacility);
  for (std::string_view name : {platform::kInstallerBusyLockName, platform::kInstallerBusyMarkerName}) {
    if (!folder) break;
    auto file = platform::OpenFileNoFollow(*folder / name, O_RDONLY);
    if (!file || !platform::TryLockRange(file->get(), platform::LockMode::kShared, 0, 0)) continue;
    line += " " + std::string(name);
    held.push_back(std::move(*file));
  }
  std::cout << line << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
