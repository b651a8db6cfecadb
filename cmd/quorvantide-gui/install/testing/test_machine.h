// A machine under a temporary root for end-to-end tests: the machine-wide
// folders below root/machine, with the build's stand-ins in its system
// folder, and the user's roaming folder at root/roaming. The installer
// stand-in runs without asking for elevation (the tests' account is the
// one it would elevate to). The process's folders and variables come back
// when the machine goes.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/knownfolders.h"

namespace gui::testing {

class TestMachine {
 public:
  struct StandIns {
    // The build's whole system folder (msiexec and PowerShell), linked in;
    // else only the msiexec stand-in, copied in.
    std::filesystem::path systemFolder;
    std::filesystem::path msiexec;
  };

  TestMachine(const std::filesystem::path& root, const StandIns& standIns) : root_(root) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    ::setenv("QUORVANTIDE_MSIEXEC_NO_ELEVATION", "1", 1);
    ::unsetenv("CONTROL_READ_SOCKET_PATH");
    const auto system = root_ / "machine/usr/lib/quorvantide/system";
    std::filesystem::create_directories(system.parent_path());
    if (!standIns.systemFolder.empty()) {
      std::filesystem::create_directory_symlink(standIns.systemFolder, system);
    } else {
      std::filesystem::create_directories(system);
      std::filesystem::copy_file(standIns.msiexec, system / "msiexec.exe");
    }
    std::filesystem::create_directories(Roaming());
    const auto machine = platform::LinuxKnownFolders();
    saved_ = platform::SetKnownFolders(
        [roaming = Roaming(), machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
          if (f == platform::KnownFolder::kRoamingAppData) return roaming;
          return machine(f);
        });
  }
  ~TestMachine() {
    platform::SetKnownFolders(saved_);
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    ::unsetenv("QUORVANTIDE_MSIEXEC_NO_ELEVATION");
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  std::filesystem::path Roaming() const { return root_ / "roaming"; }
  std::filesystem::path ProgramFiles() const { return root_ / "machine/opt"; }

 private:
  std::filesystem::path root_;
  platform::KnownFolderTable saved_;
};

}  // namespace gui::testing
