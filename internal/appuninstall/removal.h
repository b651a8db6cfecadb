// The removal of an installed desktop app (lifecycle kind "verbs-v1").
//
// The app's provider calls Service::Preflight before the app's own
// "uninstall" verb and Service::UninstallApp after it succeeded. Both check
// the request against the compiled descriptor; UninstallApp then hands the
// work to the Windows remover and verifies that nothing of the app is left.
// The remover finds the app's Windows Installer products before it changes
// anything and either runs msiexec "/x" for each of them in this process,
// or, for a purge of an app with data folders, starts the program's own
// executable elevated in the helper mode, which removes products and data
// in one run. Nothing is shared or kept between calls; every call blocks
// its caller while msiexec or the helper runs.
//
//   appuninstall::Service service{.Remove = ..., .Verify = ..., .Precheck = ...};
//   TRY(service.Preflight(ctx, desc, request));
//   ... the app's uninstall verb ...
//   TRY(service.UninstallApp(ctx, desc, request));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "appuninstall/errors.h"
#include "appuninstall/helperargs.h"
#include "context/context.h"
#include "seam/errors/errors.h"
#include "zevkouninstall/facade.h"

namespace appuninstall {

// msiexec exit codes read as a cancel, and as success without a restart.
inline constexpr int windowsInstallerCanceled = 1602;
inline constexpr int windowsAuthorizationCanceled = 1223;
inline constexpr int windowsRebootRequired = 3010;
// The exit code of a declined elevation.
inline constexpr int ExitCanceled = 1223;

using WindowsProduct = zevkouninstall::WindowsProduct;

// Windows Installer as the removal needs it.
class WindowsProducts {
 public:
  virtual ~WindowsProducts() = default;
  // True while Windows Installer runs an installation on the machine.
  virtual errors::Result<bool> Busy(const context::Context& ctx) = 0;
  virtual errors::Result<std::filesystem::path> MSIExecPath() = 0;
  // The machine-wide installed products of the upgrade code.
  virtual errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context& ctx,
                                                                      std::string_view upgradeCode) = 0;
  // The error carries the exit code (zevkoinstall::ExitError) when the
  // program ran and exited non-zero.
  virtual errors::Result<void> Run(const context::Context& ctx, const std::filesystem::path& program,
                                   const std::vector<std::string>& args) = 0;
};

// Over the Windows Installer facade of this machine.
std::shared_ptr<WindowsProducts> ProductsOf(zevkouninstall::WindowsInstaller installer);

using RemoveFunc = std::function<errors::Result<void>(const context::Context&, const appdescriptor::Descriptor&,
                                                      const Request&, const std::vector<std::string>& helperArgs)>;
using VerifyFunc =
    std::function<errors::Result<void>(const context::Context&, const appdescriptor::Descriptor&, const Request&)>;
using PurgePathsFunc = std::function<errors::Result<std::vector<std::string>>(const appdescriptor::Descriptor&)>;
using PrecheckFunc = VerifyFunc;

struct Service {
  RemoveFunc Remove;
  VerifyFunc Verify;
  // Unset: the package's PurgePaths.
  PurgePathsFunc PurgePaths;
  // The helper's checks run in this process (nothing removed).
  PrecheckFunc Precheck;
  bool AllowBlocked = false;

  // Every check of a removal; nothing is removed.
  errors::Result<void> Preflight(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                 const Request& request) const;
  // The checks again, the removal, then its verification.
  errors::Result<void> UninstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                    const Request& request) const;

  // The check both share; the compiled descriptor.
  errors::Result<appdescriptor::Descriptor> check(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                                  const Request& request) const;
};

// A Service whose removal and verification both fail with the error that
// kept the remover from being built; its checks still run.
Service ServiceWithoutRemover(errors::Error cause, PrecheckFunc precheck);

// A failure of the removal reduced to the package's sentinels.
errors::Error mapRemoveError(const errors::Error& err);

struct WindowsRemover {
  std::shared_ptr<WindowsProducts> Products;
  // Runs the program's own executable elevated with args and waits for it;
  // the error carries its exit code.
  std::function<errors::Result<void>(const context::Context&, const std::vector<std::string>& args)> Elevate;
  // The absolute path of the app's executable.
  std::function<errors::Result<std::filesystem::path>(const appdescriptor::Descriptor&)> EntryPoint;
  // Unset: the package's PurgePaths.
  PurgePathsFunc PurgePaths;
  // Whether a path exists (not following a link at its end). Unset:
  // lstatExists.
  std::function<errors::Result<bool>(const std::filesystem::path&)> Exists;

  errors::Result<void> Remove(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                              const Request& request, const std::vector<std::string>& helperArgs) const;
  errors::Result<void> VerifyAbsent(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                    const Request& request) const;
  errors::Result<std::vector<std::string>> purgePaths(const appdescriptor::Descriptor& desc) const;
};

// The remover of this machine: the Windows Installer facade, the elevated
// start of ownExecutable through the system PowerShell, the descriptor's
// entry point under Program Files.
errors::Result<WindowsRemover> NewWindowsRemover(
    std::function<errors::Result<std::string>()> ownExecutable = {},
    zevkouninstall::SystemCalls sys = zevkouninstall::LinuxSystemCalls());

// The PowerShell script that starts executable with arguments, hidden,
// waits for it and exits with its exit code.
std::string ElevatedHelperScript(std::string_view executable, const std::vector<std::string>& arguments);

// The app's products, all of them its own, found before anything changes
// (also used by the helper).
errors::Result<std::vector<WindowsProduct>> windowsProductsToRemove(const context::Context& ctx,
                                                                    WindowsProducts* products,
                                                                    const appdescriptor::Descriptor& desc,
                                                                    std::string_view installFolder);
bool windowsProductMatches(const appdescriptor::Descriptor& desc, const WindowsProduct& product,
                           std::string_view installFolder);
// Both this host's absolute paths, clean, compared byte for byte; a
// trailing separator makes no difference, "~" never matches.
bool installLocationMatches(std::string_view location, std::string_view installFolder);
// msiexec "/x" for each product in order; earlier ones stay removed when a
// later one fails.
errors::Result<void> runMSIUninstall(const context::Context& ctx, WindowsProducts* products,
                                     const std::vector<WindowsProduct>& toRemove);

// 0 for no error, the exit code the error carries, else -1.
int exitCode(const std::optional<errors::Error>& err);
// The text before the last "\" or "/"; empty without one, or when the only
// one is the first character.
std::string windowsDir(std::string_view path);
errors::Result<bool> lstatExists(const std::filesystem::path& path);

// The descriptor's data folders under the ProgramData folder.
errors::Result<std::vector<std::string>> PurgePaths(const appdescriptor::Descriptor& desc);
// Each "%ProgramData%\..." path below folder, in canonical form; one that
// is not so rooted, or whose expansion leaves the folder, wraps errPath.
errors::Result<std::vector<std::string>> expandProgramData(const std::vector<std::string>& paths,
                                                           const std::filesystem::path& folder);

}  // namespace appuninstall
