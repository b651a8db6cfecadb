// The two privileged command-line modes of the desktop apps: the elevated
// app-removal helper, which the app remover starts for a purge, and the app
// install mode, which this program refuses after checking its pin. Each
// answers whether the arguments were its own and, if so, how it ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "appuninstall/helperargs.h"
#include "context/context.h"
#include "privileged_modes.h"
#include "seam/errors/errors.h"
#include "zevkoinstall/zevkoinstall.h"

namespace gui {

using AppRemoval = std::function<errors::Result<void>(const context::Context&, const appdescriptor::Descriptor&,
                                                      const appuninstall::Request&)>;
using ExecutableCheck = std::function<errors::Result<void>(std::string_view executable)>;

// The helper: privileged is whether the process is elevated; run is unset
// when it is not. The removal is bounded by privilegedInstallTimeout.
ModeOutcome runPrivilegedAppUninstallCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                             bool privileged, const std::string& executable,
                                             const appuninstall::HelperLookup& lookup,
                                             const ExecutableCheck& checkExecutable, const AppRemoval& run);

// The plan of the request carried out by this machine's executor.
errors::Result<void> runPrivilegedAppPlan(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                          const appuninstall::Request& request);

// 0, 91 for a refused purge, 1223 for a cancel, else 1.
int privilegedAppUninstallExitCode(const std::optional<errors::Error>& err);

// Prepares the app install's state folder.
using AppStatePreparation = std::function<errors::Result<void>()>;
using AppInstallFactory = std::function<errors::Result<void>(
    const context::Context&, const appdescriptor::Descriptor&, const zevkoinstall::ExpectedRelease&,
    const std::string& own_path)>;

// The app install mode: exactly an app id, a version and a digest, a
// well-formed pin, then root. The app id is looked up only after that.
ModeOutcome runPrivilegedAppInstallCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                           int effective_uid, const std::string& own_path,
                                           const appuninstall::HelperLookup& lookup,
                                           const AppStatePreparation& prepare, const AppInstallFactory& factory);

// 90 for a release that changed since it was checked, else 1.
int privilegedAppInstallExitCode(const std::optional<errors::Error>& err);

// What the app-modes program needs of the operating system.
struct AppModesPlatform {
  // Effective user id 0; asked only for the helper's mode word.
  std::function<bool()> processElevated;
  // The program's executable, the one that was started (and elevated).
  std::function<errors::Result<std::string>()> executable;
  ExecutableCheck checkExecutable;
  AppRemoval removal;
  appuninstall::HelperLookup lookup;
};
AppModesPlatform LinuxAppModesPlatform();

// Runs the app mode that args name and gives the exit status; every
// failure is one log line.
int RunAppModes(const std::vector<std::string>& args, const AppModesPlatform& platform);

// The compiled descriptor of an installable app, blocked apps refused.
errors::Result<appdescriptor::Descriptor> installableAppForHelper(std::string_view appID);

}  // namespace gui
