// The one entry through which the program asks for an install that needs
// administrator rights: Zevko (with or without progress) and a verbs-v1
// desktop app at a pinned release.
//
// It checks an app against the compiled descriptor registry and the pin's
// form, then hands the work to the installer functions the wiring placed
// in the Runner; on this platform both run in the program's own process,
// and msiexec asks for elevation itself. The external elevation path of
// other platforms is not built: without an installer function an install
// fails with ErrPrivilegedPathUnavailable. It also owns the sentinels and
// exit codes that install, removal and the privileged command-line modes
// share.
//
//   escalate::Runner runner{.InstallZevko = zevkoRunner, .InstallVerbApp = appInstaller};
//   auto result = runner.InstallApp(ctx, *appdescriptor::Lookup("saxel"), pin);
//   if (!result && errors::Is(result.error(), escalate::ErrUserCanceled)) ...
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "seam/errors/errors.h"
#include "zevkoinstall/zevkoinstall.h"

namespace escalate {

inline const errors::Error ErrUserCanceled = errors::New("escalate: administrator authorization was canceled");
inline const errors::Error ErrAppNotInstallable = errors::New("escalate: app is not installable");
inline const errors::Error ErrAppPurgeProtected =
    errors::New("escalate: purge refused: a data folder overlaps a protected location");
// No in-process installer is wired and the external elevation path is not
// built on this platform.
inline const errors::Error ErrPrivilegedPathUnavailable =
    errors::New("escalate: privileged installation is unavailable on this platform");

inline constexpr int ExitAppReleaseChanged = 90;
inline constexpr int ExitAppPurgeProtected = 91;

// Finds the descriptor of an app id: the compiled one (appdescriptor::Lookup)
// unless a test put its own registry in place (escalate/testing/lookup_seam.h).
using DescriptorLookup = std::function<std::optional<appdescriptor::Descriptor>(std::string_view appID)>;

using ProgressCallback = std::function<void(const zevkoinstall::ProgressEvent&)>;
using VerbAppInstaller = std::function<errors::Result<zevkoinstall::Result>(
    const context::Context&, const appdescriptor::Descriptor&, const zevkoinstall::ExpectedRelease&)>;

// The exit code and error of a Zevko install: 0 and none, or -1 and the
// error.
struct ExitResult {
  int code = 0;
  std::optional<errors::Error> error;
};

// progress may be empty (no events are published).
using ZevkoInstaller = std::function<ExitResult(const context::Context&, const ProgressCallback& progress)>;
// The same at an exact release: a resolution that finds another release
// fails without installing (zevkoinstall::ErrReleaseChanged).
using PinnedZevkoInstaller = std::function<ExitResult(const context::Context&, const zevkoinstall::ExpectedRelease&,
                                                      const ProgressCallback& progress)>;

// A plain value, copied into the closures that hold it.
struct Runner {
  // Fields of the external elevation path of other platforms; unused here.
  std::string Prompt;
  std::function<errors::Result<std::pair<std::string, int>>(const context::Context&, const std::string&,
                                                            const std::vector<std::string>&)>
      Exec;
  std::chrono::milliseconds ProgressPollInterval{0};

  ZevkoInstaller InstallZevko;
  PinnedZevkoInstaller InstallZevkoPinned;
  VerbAppInstaller InstallVerbApp;
  bool AllowBlockedApps = false;

  ExitResult Install(const context::Context& ctx, const std::string& appPath) const;
  ExitResult InstallWithProgress(const context::Context& ctx, const std::string& appPath,
                                 const ProgressCallback& progress) const;
  // An update: Zevko at the release its check offered.
  ExitResult InstallPinnedWithProgress(const context::Context& ctx, const std::string& appPath,
                                       const zevkoinstall::ExpectedRelease& pin,
                                       const ProgressCallback& progress) const;
  errors::Result<zevkoinstall::Result> InstallApp(const context::Context& ctx,
                                                  const appdescriptor::Descriptor& desc,
                                                  const zevkoinstall::ExpectedRelease& pin) const;

 private:
  ExitResult install(const context::Context& ctx, const std::string& appPath, const ProgressCallback& progress,
                     bool progressRequired) const;
  errors::Result<appdescriptor::Descriptor> resolveInstallableApp(const appdescriptor::Descriptor& desc) const;
};

// The compiled descriptor of an installable app, or an error that wraps
// ErrAppNotInstallable.
errors::Result<appdescriptor::Descriptor> InstallableApp(std::string_view appID, bool allowBlocked);

}  // namespace escalate
