// A machine of its own for the benchmarks that install an MSI: a temporary
// root whose machine/ is the machine root (QUORVANTIDE_MACHINE_ROOT), with
// the msiexec stand-in in its system folder.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace bench {

struct MsiMachine {
  explicit MsiMachine(const std::filesystem::path& msiexecStandIn) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", (root / "machine").c_str(), 1);
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(msiexecStandIn, system / "msiexec.exe");
  }

  // The user's roaming folder is root/roaming; every other known folder is
  // the machine's.
  void RoamingBelowRoot() {
    const auto machine = platform::LinuxKnownFolders();
    platform::SetKnownFolders([this, machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
      if (f == platform::KnownFolder::kRoamingAppData) return root / "roaming";
      return machine(f);
    });
  }

  // Before a round: a machine without the product and a user without
  // install state (the roaming folder gone too).
  void Clear() {
    std::filesystem::remove_all(root / "roaming");
    std::filesystem::remove_all(root / "machine/opt");
    std::filesystem::remove_all(root / "machine/var");
  }

  platform::testing::TempDir root;
  const std::filesystem::path system = root / "machine/usr/lib/quorvantide/system";
};

}  // namespace bench
