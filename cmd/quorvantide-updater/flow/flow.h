// The updater's run, from the identifier on its command line to the
// desktop program started again: find the desktop user's transaction,
// prove it again, take the machine-wide lock, copy the package where the
// user cannot change it, wait for the program to exit, install, and
// publish every step in the elevated result record. Every step reaches the
// system through FlowPlatform, so that the failure policy is tested with
// fakes; LinuxFlowPlatform binds the real steps.
//
//   auto ran = updaterflow::Run(context::Context::Background(), args, updaterflow::LinuxFlowPlatform());
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/transaction.h"
#include "context/context.h"
#include "installer/windows_installer.h"
#include "platform/askingaccount.h"
#include "seam/errors/errors.h"

namespace updaterflow {

inline const errors::Error ErrOneIdentifier =
    errors::New("quorvantide-updater: exactly one transaction identifier is required");
inline const errors::Error ErrDependenciesIncomplete =
    errors::New("quorvantide-updater: Windows update dependencies are incomplete");

// Moves the working transaction to the next state and publishes it; the
// working record keeps its state when publishing failed.
using RecordFunc = std::function<errors::Result<void>(appupdate::Transaction*, std::string_view next)>;

struct StateRecorder {
  RecordFunc record;
  std::function<void()> close;
};

// The proven copy of the package, held until removed.
struct ProtectedCopy {
  // Nothing while the copy is still the file that was proven.
  std::function<errors::Result<void>()> unchanged;
  std::function<void()> remove;
};

// An empty installer log in the elevated store, and the action that cuts
// it down once the installer ended; close releases the store it lives in.
struct InstallerLog {
  std::filesystem::path path;
  std::function<errors::Result<void>()> finish;
  std::function<void()> close;
};

// What the completion drives (updaterinstall::WindowsInstaller).
struct UpdateInstaller {
  std::function<errors::Result<updaterinstall::WindowsInstallResult>(
      const context::Context&, appupdate::Transaction, const std::filesystem::path& program)>
      install;
  std::function<errors::Result<void>(const context::Context&, const std::filesystem::path& program)> relaunch;
};

struct FlowPlatform {
  // The transactions folder of the one desktop user whose profile holds
  // the identifier; that user becomes a trusted owner of private files.
  std::function<errors::Result<std::filesystem::path>(std::string_view id)> transactionRoot;
  std::function<errors::Result<std::string>()> trustAnchor;
  std::function<errors::Result<void>(const std::filesystem::path& transactions, std::string_view id,
                                     std::string_view key, appupdate::Transaction* out)>
      load;
  // The machine-wide replacement lock; gives the action that releases it.
  std::function<errors::Result<std::function<void()>>()> acquireLock;
  std::function<errors::Result<StateRecorder>()> stateRecorder;
  std::function<errors::Result<std::filesystem::path>(const appupdate::Transaction&)> protectedArtifactPath;
  std::function<errors::Result<ProtectedCopy>(const std::filesystem::path& destination, std::string_view key,
                                              appupdate::Transaction transaction)>
      copyVerified;
  std::function<errors::Result<void>(const context::Context&)> waitForExit;
  std::function<errors::Result<std::filesystem::path>()> programPath;
  // Opens the elevated store a second time and prepares the log for id.
  std::function<errors::Result<InstallerLog>(std::string_view id)> installerLog;
  // The installer writing its log to logPath, proving first that the
  // protected copy is unchanged.
  std::function<UpdateInstaller(const std::filesystem::path& logPath, std::function<errors::Result<void>()> unchanged)>
      installer;
  // Starts the installed desktop program again, as the desktop user.
  std::function<errors::Result<void>(const context::Context&)> relaunch;
  // Removes what a killed updater left (its protected copies) when no other
  // updater runs; creates nothing. Run calls it first, whatever follows.
  std::function<void()> removeLeftovers{};
};

// run is the installer's command runner (tests give one that trusts their
// own signing authority). relaunchEnvironment ("NAME=value") is added to
// what the program is started again with: a test machine's build names its
// machine there; the program's own build adds nothing. asking is the
// account that asked for the run (platform::AskingAccount of what the
// prompt said, read before the environment was sealed), for whom the
// program is started again when no signed-in user holds the transaction;
// empty, nobody is known to have asked.
FlowPlatform LinuxFlowPlatform(updaterinstall::WindowsCommand run = updaterinstall::runWindowsCommand,
                               std::vector<std::string> relaunchEnvironment = {},
                               std::optional<uid_t> asking = std::nullopt);

// The whole run; args are the command-line arguments after the program.
errors::Result<void> Run(const context::Context& ctx, const std::vector<std::string>& args,
                         const FlowPlatform& platform);

// The steps after the exit wait: record "replacing", install, record
// "installed" and "awaiting-confirmation", and start the program again
// unless Windows must restart first.
errors::Result<void> completeWindowsUpdate(const context::Context& ctx, appupdate::Transaction* transaction,
                                           const UpdateInstaller* installer, const std::filesystem::path& program,
                                           const RecordFunc& record);

}  // namespace updaterflow
