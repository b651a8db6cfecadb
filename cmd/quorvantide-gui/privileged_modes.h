// The privileged command-line modes that the Linux program refuses: the
// Zevko uninstall and install modes and the catch-all for every other
// "__privileged-" argument. Each mode answers whether the arguments were
// its own and, if so, how it ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace gui {

inline constexpr std::string_view kPrivilegedPrefix = "__privileged-";
inline constexpr std::string_view kUninstallZevkoMode = "__privileged-uninstall-zevko-v1";
inline constexpr std::string_view kInstallZevkoMode = "__privileged-install-zevko-v1";
// The desktop apps' modes, which the app-modes program answers.
inline constexpr std::string_view kUninstallAppMode = "__privileged-uninstall-app-v1";
inline constexpr std::string_view kInstallAppMode = "__privileged-install-app-v1";
// They need the descriptors and Windows Installer, which a static program
// cannot link, so start-up replaces itself with this program for them.
inline constexpr std::string_view kAppModesProgramRelativePath = "libexec/quorvantide-app-modes";

struct ModeOutcome {
  bool handled = false;
  // Set when the mode was handled and failed.
  std::optional<errors::Error> err;
};

// True when the first argument is exactly one of the app modes.
bool IsAppModeArgument(const std::vector<std::string>& args);

// True when the first argument is at least as long as the prefix and
// begins with it.
bool IsPrivilegedArgument(const std::vector<std::string>& args);

using UninstallFunction = std::function<errors::Result<void>(const context::Context&)>;
using InstallFunction =
    std::function<errors::Result<void>(const context::Context&, const std::string& own_path)>;

// The Zevko uninstall mode. The program passes the effective user id -1 and
// no uninstall function, so a handled call always fails.
ModeOutcome runPrivilegedUninstallCommand(const context::Context& ctx,
                                          const std::vector<std::string>& args, int effective_uid,
                                          const UninstallFunction& uninstall);

// The Zevko install mode and the catch-all of every other "__privileged-"
// first argument.
ModeOutcome runPrivilegedCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                 int effective_uid, const std::string& own_path,
                                 const InstallFunction& install);

}  // namespace gui
