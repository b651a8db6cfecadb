/*
 * Decides what one process start does and turns it into an exit status. Run tries the
 * build-flavour flag, the removal command, the app modes and the remaining privileged commands in
 * that order, and opens the window when none of them takes the arguments. The last privileged step
 * also refuses words it does not know, so the narrower modes come before it.
 */
#include "startup.h"

#include "build_flavor.h"
#include "context/context.h"
#include "logging/logging.h"
#include "privileged_modes.h"

namespace gui {

namespace {

// Windows has no effective user id; the refused modes are told so.
constexpr int kNoEffectiveUserID = -1;

int ExitForMode(const ModeOutcome& outcome, std::string_view failure_template) {
  if (!outcome.err) return 0;
  logging::Printf(failure_template, *outcome.err);
  return 1;
}

}  // namespace

int Run(const std::vector<std::string>& args, const StartupPlatform& platform) {
  if (auto r = platform.setAppUserModelID(kAppUserModelID); !r) {
    logging::Printf("quorvantide: app user model id not set: %v", r.error());
  }

  if (runBuildFlavorFlag(args, platform.writeStdout)) return 0;

  auto own_path = platform.resolveExecutablePath();
  // An unknown path stops privileged arguments only; a plain start skips the block below and still
  // opens the window.
  if (!own_path && IsPrivilegedArgument(args)) {
    logging::Printf("quorvantide: resolve privileged executable path: %v", own_path.error());
    return 1;
  }

  if (own_path) {
    auto ctx = context::Context::Background();
    if (auto outcome = runPrivilegedUninstallCommand(ctx, args, kNoEffectiveUserID, nullptr);
        outcome.handled) {
      return ExitForMode(outcome, "quorvantide: privileged Zevko uninstall failed: %v");
    }
    if (IsAppModeArgument(args)) {
      auto handed = platform.runAppModes(args);
      // Coming back at all means the hand-over failed, so even a success value is logged and exits
      // 1.
      logging::Println(handed ? "quorvantide: the app modes did not start" : handed.error().Message());
      return 1;
    }
    if (auto outcome = runPrivilegedCommand(ctx, args, kNoEffectiveUserID, *own_path, nullptr);
        outcome.handled) {
      return ExitForMode(outcome, "quorvantide: privileged Zevko installation failed: %v");
    }
  }

  if (auto r = platform.runWindow(args); !r) {
    logging::Println(r.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace gui
