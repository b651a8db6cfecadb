#include "privileged_modes.h"

namespace gui {

bool IsPrivilegedArgument(const std::vector<std::string>& args) {
  return !args.empty() && args[0].size() >= kPrivilegedPrefix.size() &&
         args[0].starts_with(kPrivilegedPrefix);
}

bool IsAppModeArgument(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == kUninstallAppMode || args[0] == kInstallAppMode);
}

ModeOutcome runPrivilegedUninstallCommand(const context::Context& ctx,
                                          const std::vector<std::string>& args, int effective_uid,
                                          const UninstallFunction& uninstall) {
  if (args.empty() || args[0] != kUninstallZevkoMode) return {};
  if (args.size() > 1) {
    return {true, errors::New("quorvantide: privileged Zevko uninstall accepts no options")};
  }
  if (effective_uid != 0 || !uninstall) {
    return {true, errors::New("quorvantide: privileged Zevko uninstall requires root")};
  }
  if (auto r = uninstall(ctx); !r) return {true, r.error()};
  return {true, std::nullopt};
}

ModeOutcome runPrivilegedCommand(const context::Context& ctx, const std::vector<std::string>& args,
                                 int effective_uid, const std::string& own_path,
                                 const InstallFunction& install) {
  if (!IsPrivilegedArgument(args)) return {};
  if (args.size() != 1 || args[0] != kInstallZevkoMode) {
    return {true, errors::New("quorvantide: unrecognized privileged command")};
  }
  if (effective_uid != 0 || !install) {
    return {true, errors::New("quorvantide: privileged Zevko installation requires root")};
  }
  if (auto r = install(ctx, own_path); !r) return {true, r.error()};
  return {true, std::nullopt};
}

}  // namespace gui
