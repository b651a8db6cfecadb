/*
 * Turns a command line into at most one privileged app action and an exit status. RunAppModes
 * offers the arguments first to the removal command, then to the install command; each compares
 * the first word with its own mode word and reports the outcome as not handled when it differs. A
 * handled outcome carries either no error or the reason it ended, which is logged once and mapped
 * to an exit code. What depends on the operating system comes in as callbacks in AppModesPlatform,
 * so the commands keep no state between calls.
 */
#include "app_modes.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "appuninstall/errors.h"
#include "appuninstall/executor.h"
#include "appuninstall/helperexecutable.h"
#include "appupdate/startedexecutable.h"
#include "escalate/escalate.h"
#include "logging/logging.h"

namespace gui {

namespace {

// One removal (msiexec and the data folders) ends within this.
constexpr std::chrono::minutes privilegedInstallTimeout{15};
// Windows has no effective user id; the install mode is told so.
constexpr int kNoEffectiveUserID = -1;

// RunAppModes decides on elevation by one constant and the removal command matches the other; if
// they differed, a genuine helper start would be taken as unprivileged and refused.
static_assert(kUninstallAppMode == appuninstall::kHelperMode);

}  // namespace

// The checks run in a fixed order: mode word, privilege, arguments, executable, and only then the
// removal. An unprivileged caller is thus refused before its arguments are parsed. An unset
// callback is a refusal, not a check passed.
ModeOutcome runPrivilegedAppUninstallCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                             bool privileged, const std::string& executable,
                                             const appuninstall::HelperLookup& lookup,
                                             const ExecutableCheck& checkExecutable, const AppRemoval& run) {
  if (args.empty() || args[0] != appuninstall::kHelperMode) return {};
  auto failed = [](errors::Error err) { return ModeOutcome{true, std::move(err)}; };
  if (!privileged) return failed(errors::New("quorvantide: privileged app removal requires administrator rights"));
  if (!lookup) return failed(errors::New("quorvantide: privileged app registry is unavailable"));
  // The mode word is dropped first, so a mode word followed by "saxel" and "purge" reaches the
  // parser as two arguments. The empty check above keeps begin() + 1 valid.
  auto parsed = appuninstall::ParseHelperArgs({args.begin() + 1, args.end()}, lookup);
  if (!parsed) return failed(errors::Errorf("quorvantide: privileged app removal refused: %w", parsed.error()));
  if (!checkExecutable) return failed(errors::New("quorvantide: privileged executable check is unavailable"));
  if (auto ok = checkExecutable(executable); !ok) return failed(ok.error());
  if (!run) return failed(errors::New("quorvantide: privileged app removal is unavailable on this platform"));
  auto [bounded, cancel] = context::WithTimeout(ctx, privilegedInstallTimeout);
  auto removed = run(bounded, parsed->first, parsed->second);
  // Called before the result is looked at, so the failure return below cannot skip it.
  cancel();
  if (!removed) return failed(removed.error());
  logging::Printf("quorvantide: removed %s (purge %v)", parsed->first.DisplayName,
                  parsed->second.Purge ? "true" : "false");
  return {true, std::nullopt};
}

// The plan comes first: a request that yields no plan returns its error before an executor is
// made.
errors::Result<void> runPrivilegedAppPlan(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                          const appuninstall::Request& request) {
  auto plan = TRY(appuninstall::NewPlan(desc, request));
  auto executor = TRY(appuninstall::NewHostExecutor());
  return executor.Run(ctx, plan);
}

// A refused purge is tested before a cancel, so an error matching both exits as a refused purge.
int privilegedAppUninstallExitCode(const std::optional<errors::Error>& err) {
  if (!err) return 0;
  if (errors::Is(*err, appuninstall::ErrPurgeProtected)) return escalate::ExitAppPurgeProtected;
  if (errors::Is(*err, appuninstall::ErrCanceled)) return appuninstall::ExitCanceled;
  return 1;
}

ModeOutcome runPrivilegedAppInstallCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                           int effective_uid, const std::string& own_path,
                                           const appuninstall::HelperLookup& lookup,
                                           const AppStatePreparation& prepare, const AppInstallFactory& factory) {
  if (args.empty() || args[0] != kInstallAppMode) return {};
  auto failed = [](errors::Error err) { return ModeOutcome{true, std::move(err)}; };
  // Four counts the mode word itself plus the app id, version and digest.
  if (args.size() != 4) {
    return failed(
        errors::New("quorvantide: privileged app installation accepts exactly an app id, a version, and a digest"));
  }
  zevkoinstall::ExpectedRelease pin{.Version = args[2], .Digest = args[3]};
  if (auto ok = pin.Validate(); !ok) {
    return failed(errors::Errorf("quorvantide: privileged app installation refused: %w", ok.error()));
  }
  // Comes after the pin check, so a malformed pin is reported as such even to a caller without
  // root.
  if (effective_uid != 0 || !lookup || !factory) {
    return failed(errors::New("quorvantide: privileged app installation requires root"));
  }
  auto desc = lookup(args[1]);
  if (!desc) return failed(desc.error());
  // Preparation is optional, unlike lookup and factory; when set, its failure ends the install
  // before the factory runs.
  if (prepare) {
    if (auto ok = prepare(); !ok) return failed(ok.error());
  }
  if (auto ok = factory(ctx, *desc, pin, own_path); !ok) return failed(ok.error());
  return {true, std::nullopt};
}

int privilegedAppInstallExitCode(const std::optional<errors::Error>& err) {
  if (!err) return 0;
  if (errors::Is(*err, zevkoinstall::ErrReleaseChanged)) return escalate::ExitAppReleaseChanged;
  return 1;
}

AppModesPlatform LinuxAppModesPlatform() {
  return AppModesPlatform{
      .processElevated = [] { return ::geteuid() == 0; },
      // Start-up names the file it was started from before it hands over.
      .executable = appupdate::startedExecutable,
      // Both the file that was elevated and this program, which runs as root.
      .checkExecutable = [](std::string_view executable) -> errors::Result<void> {
        TRY(appuninstall::CheckHelperExecutable(executable));
        char buf[PATH_MAX];
        // readlink writes no terminating NUL, so the view below takes its length from n.
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 0) return errors::Errorf("quorvantide: read own program path: %s", std::strerror(errno));
        return appuninstall::CheckHelperProgram(std::string_view(buf, static_cast<std::size_t>(n)),
                                                kAppModesProgramRelativePath);
      },
      .removal = runPrivilegedAppPlan,
      .lookup = installableAppForHelper,
  };
}

int RunAppModes(const std::vector<std::string>& args, const AppModesPlatform& platform) {
  auto ctx = context::Context::Background();
  auto own_path = platform.executable();
  if (!own_path) {
    logging::Printf("quorvantide: resolve privileged executable path: %v", own_path.error());
    return 1;
  }
  // The mode word is compared first, so processElevated is not called for other commands.
  const bool elevated = !args.empty() && args[0] == kUninstallAppMode && platform.processElevated();
  auto removal = runPrivilegedAppUninstallCommand(ctx, args, elevated, *own_path, platform.lookup,
                                                  platform.checkExecutable, elevated ? platform.removal : nullptr);
  if (removal.handled) {
    if (removal.err) logging::Printf("quorvantide: privileged app removal failed: %v", *removal.err);
    return privilegedAppUninstallExitCode(removal.err);
  }
  // A user id of -1 and an unset factory each fail the root check, so even a well-formed pin ends
  // in a refusal and exit status 1.
  auto install =
      runPrivilegedAppInstallCommand(ctx, args, kNoEffectiveUserID, *own_path, platform.lookup, nullptr, nullptr);
  if (install.handled) {
    if (install.err) logging::Printf("quorvantide: privileged app installation failed: %v", *install.err);
    return privilegedAppInstallExitCode(install.err);
  }
  // Reached when neither mode claimed the arguments, which includes an empty list.
  logging::Println("quorvantide: unrecognized privileged command");
  return 1;
}

errors::Result<appdescriptor::Descriptor> installableAppForHelper(std::string_view appID) {
  return escalate::InstallableApp(appID, /*allowBlocked=*/false);
}

}  // namespace gui
