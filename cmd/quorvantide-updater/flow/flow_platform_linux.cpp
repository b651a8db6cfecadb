// The real steps of the run on this machine: logind's sessions, the OFD
// replacement lock, the elevated store under ProgramData, the protected
// copy beside the program's folder, the PowerShell and msiexec stand-ins
// of the System folder, and a detached start as the desktop user.
#include <string>
#include <memory>
#include <optional>

#include "appupdate/windowsprocesses.h"
#include "flow/flow.h"
#include "platform/identity.h"
#include "platformsteps/exit_wait.h"
#include "platformsteps/installed_paths.h"
#include "platformsteps/relaunch.h"
#include "platformsteps/replacement_lock.h"
#include "platformsteps/transaction_root.h"
#include "statestore/elevated_state_store.h"
#include "verifiedload/verified_transaction.h"

namespace updaterflow {

namespace {

namespace fs = std::filesystem;

// How many earlier attempts keep their result records and installer logs:
// enough for the reconciliation of any recent one and for diagnosis.
constexpr std::size_t kKeptAttempts = 5;

// Who the run found: the signed-in users, and the one whose profile holds
// the transaction, for whom the program is started again.
struct Desktop {
  std::vector<platformsteps::DesktopProfile> sessions;
  std::optional<platformsteps::DesktopProfile> owner;
  std::vector<std::string> relaunchEnvironment;
  std::optional<uid_t> asking;
};

errors::Result<fs::path> platformTransactionRoot(Desktop& desktop, std::string_view id) {
  auto folder = platformsteps::LogindSessionsFolder();
  auto sessions = folder ? platformsteps::LogindDesktopProfiles(*folder)
                         : errors::Result<std::vector<platformsteps::DesktopProfile>>(folder.error());
  if (sessions) desktop.sessions = std::move(*sessions);
  // An identifier of another form is nobody's transaction, whatever the
  // sessions say; nothing is looked up for it.
  if (!appupdate::isLowerHex(id, 16)) return platformsteps::ErrTransactionUnavailable;
  const bool askerKnown = desktop.asking && *desktop.asking != 0;
  if (!sessions && !askerKnown) return sessions.error();
  auto root = TRY(platformsteps::SelectTransactionRoot(platformsteps::AskersProfiles(desktop.sessions, desktop.asking), id));
  TRY(appupdate::TrustTransactionOwner(platform::UserSID(root.owner)));
  for (const auto& profile : desktop.sessions) {
    if (profile.uid == root.owner) desktop.owner = profile;
  }
  return root.transactions;
}

// "Start through explorer": in the desktop user's session, as that user.
// With nobody found to hold the transaction, the user who asked pkexec
// for the updater as the kernel and the prompt agree (PKEXEC_UID alone is
// the caller's to write when a start keeps the environment); else nobody,
// since the program never runs as root.
updaterinstall::LaunchFunc relaunchWindowsApplication(std::shared_ptr<const Desktop> desktop) {
  return [desktop](const context::Context&, const fs::path& program) -> errors::Result<void> {
    auto user = desktop->owner ? *desktop->owner
                               : TRY(platformsteps::PkexecDesktopUser(
                                     desktop->sessions, desktop->asking ? std::to_string(*desktop->asking).c_str()
                                                                        : nullptr));
    user.environment.insert(user.environment.end(), desktop->relaunchEnvironment.begin(),
                            desktop->relaunchEnvironment.end());
    return platformsteps::StartAsDesktopUser(program, user);
  };
}

updaterinstall::WindowsInstaller baseInstaller(std::shared_ptr<const Desktop> desktop,
                                              updaterinstall::WindowsCommand run) {
  return updaterinstall::WindowsInstaller{
      .Run = std::move(run),
      .SystemExecutable = appupdate::quorvantideWindowsSystemExecutable,
      .Launch = relaunchWindowsApplication(std::move(desktop)),
  };
}

}  // namespace

FlowPlatform LinuxFlowPlatform(updaterinstall::WindowsCommand run, std::vector<std::string> relaunchEnvironment,
                               std::optional<uid_t> asking) {
  auto desktop = std::make_shared<Desktop>();
  desktop->relaunchEnvironment = std::move(relaunchEnvironment);
  desktop->asking = asking;
  return FlowPlatform{
      .transactionRoot = [desktop](std::string_view id) { return platformTransactionRoot(*desktop, id); },
      .trustAnchor = appupdate::ProductionTrustAnchor,
      .load = appupdate::LoadVerifiedTransaction,
      .acquireLock = []() -> errors::Result<std::function<void()>> {
        auto lock = std::make_shared<platformsteps::ReplacementLock>(TRY(platformsteps::AcquireReplacementLock()));
        return [lock] { (void)lock->Close(); };
      },
      .stateRecorder = []() -> errors::Result<StateRecorder> {
        auto store = std::make_shared<appupdate::ElevatedStateStore>(TRY(appupdate::OpenElevatedStateStore()));
        // What a killed updater left; under the lock, so no writer runs.
        (void)store->RemoveStaleTemporaries();
        (void)store->PruneEarlierAttempts(kKeptAttempts);
        if (auto folder = platformsteps::ProtectedArtifactFolder()) {
          (void)appupdate::RemoveStaleProtectedArtifacts(*folder, platformsteps::IsProtectedArtifactName);
        }
        return StateRecorder{
            .record = [store](appupdate::Transaction* t, std::string_view next) { return store->Advance(t, next); },
            .close = [store] { (void)store->Close(); },
        };
      },
      .protectedArtifactPath = [](const appupdate::Transaction& t) { return platformsteps::ProtectedArtifactPath(&t); },
      .copyVerified = [](const fs::path& destination, std::string_view key,
                         appupdate::Transaction t) -> errors::Result<ProtectedCopy> {
        auto copy = std::make_shared<appupdate::ProtectedArtifact>(
            TRY(appupdate::CopyVerifiedArtifact(destination, key, std::move(t))));
        return ProtectedCopy{
            .unchanged = [copy] { return copy->Unchanged(); },
            .remove = [copy] { (void)copy->Remove(); },
        };
      },
      .waitForExit = [](const context::Context& ctx) {
        return platformsteps::WaitForQuorvantideExit(ctx, platformsteps::LinuxExitWaitSteps());
      },
      .programPath = platformsteps::InstalledProgramPath,
      .installerLog = [](std::string_view id) -> errors::Result<InstallerLog> {
        auto store = std::make_shared<appupdate::ElevatedStateStore>(TRY(appupdate::OpenElevatedStateStore()));
        auto log = store->PrepareDiagnosticLog(id);
        if (!log) {
          (void)store->Close();
          return log.error();
        }
        return InstallerLog{
            .path = log->path,
            .finish = log->finish,
            .close = [store] { (void)store->Close(); },
        };
      },
      .installer = [desktop, run](const fs::path& logPath, std::function<errors::Result<void>()> unchanged) {
        auto installer = std::make_shared<updaterinstall::WindowsInstaller>(baseInstaller(desktop, run));
        installer->DiagnosticLog = logPath;
        installer->PackageUnchanged = std::move(unchanged);
        return UpdateInstaller{
            .install = [installer](const context::Context& ctx, appupdate::Transaction t,
                                   const fs::path& program) { return installer->Install(ctx, std::move(t), program); },
            .relaunch = [installer](const context::Context& ctx,
                                    const fs::path& program) { return installer->Relaunch(ctx, program); },
        };
      },
      .relaunch = [desktop, run](const context::Context& ctx) -> errors::Result<void> {
        auto program = TRY(platformsteps::InstalledProgramPath());
        return baseInstaller(desktop, run).Relaunch(ctx, program);
      },
      .removeLeftovers =
          [] {
            // Only where an updater ever ran: a copy is made under the lock,
            // so without its file there is nothing to remove.
            auto lock = platformsteps::AcquireExistingReplacementLock();
            if (!lock || !*lock) return;
            if (auto folder = platformsteps::ProtectedArtifactFolder()) {
              (void)appupdate::RemoveStaleProtectedArtifacts(*folder, platformsteps::IsProtectedArtifactName);
            }
            (void)(*lock)->Close();
          },
  };
}

}  // namespace updaterflow
