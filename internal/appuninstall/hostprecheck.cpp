#include "appupdate/startedexecutable.h"
#include "appuninstall/executor.h"
#include "appuninstall/helperexecutable.h"

namespace appuninstall {

errors::Result<void> hostPrecheckWith(const HostPrecheckParts& parts, const context::Context& ctx,
                                      const appdescriptor::Descriptor& desc, const Request& request) {
  auto plan = parts.NewPlan(desc, request);
  if (!plan) return errors::Errorf("%w: %v", ErrRemoveFailed, plan.error());
  // The remover starts the helper for a purge with data folders only; a
  // copy that may not be elevated is refused before the app's own
  // uninstall verb runs.
  if (!plan->PurgePaths.empty()) {
    auto executable = parts.Executable();
    if (!executable) return errors::Errorf("%w: %v", ErrRemoveFailed, executable.error());
    if (auto ok = parts.CheckExecutable(*executable); !ok) {
      return errors::Errorf("%w: %w", ErrRemoveFailed, ok.error());
    }
  }
  auto executor = parts.NewExecutor();
  if (!executor) return errors::Errorf("%w: %v", ErrRemoveFailed, executor.error());
  TRY(executor->Preflight(ctx, *plan));
  return errors::Ok();
}

errors::Result<void> HostPrecheck(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                  const Request& request) {
  return hostPrecheckWith(
      HostPrecheckParts{
          .NewPlan = NewPlan,
          .NewExecutor = NewHostExecutor,
          .Executable = appupdate::startedExecutable,
          .CheckExecutable = CheckHelperExecutable,
      },
      ctx, desc, request);
}

}  // namespace appuninstall
