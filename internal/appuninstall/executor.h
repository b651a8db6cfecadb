// What the elevated helper does: the removal plan of one app and the
// executor that carries it out. All checks come first and change nothing
// (Preflight); Run then removes the app's Windows Installer products one by
// one, checks the purge once more and deletes the data folders one by one.
// Once anything was changed, a failure is a partial removal whatever its
// cause, so a refusal or a cancel keeps its own sentinel only while the
// machine is as it was. The normal program runs the same checks, nothing
// removed, before the app's own uninstall verb (HostPrecheck).
//
//   auto plan = TRY(appuninstall::NewPlan(desc, request));
//   auto executor = TRY(appuninstall::NewHostExecutor());
//   TRY(executor.Run(ctx, plan));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appuninstall/removal.h"

namespace appuninstall {

struct Plan {
  appdescriptor::Descriptor Desc;
  bool RemoveProducts = false;
  // The folder of the app's executable, which the products must name.
  std::string InstallFolder;
  // The data folders to delete; empty without purge.
  std::vector<std::string> PurgePaths;
  appuninstall::Request Request;
};

// The descriptor's entry point and purge paths come from fields so that
// tests can put them below a folder of their own.
struct PlanSources {
  std::function<errors::Result<std::filesystem::path>(const appdescriptor::Descriptor&)> EntryPoint;
  PurgePathsFunc PurgePaths;
};

errors::Result<Plan> NewPlan(const appdescriptor::Descriptor& desc, const Request& request);
errors::Result<Plan> newPlanFrom(const PlanSources& sources, const appdescriptor::Descriptor& desc,
                                 const Request& request);
// The folder of the descriptor's entry point.
errors::Result<std::string> installFolder(const appdescriptor::Descriptor& desc);

struct Executor {
  // May this path be deleted? Nothing is changed.
  std::function<errors::Result<void>(const std::string&)> Check;
  std::function<errors::Result<void>(const std::string&)> Remove;
  std::shared_ptr<WindowsProducts> Products;

  // Every check of the plan; the products that Run would remove.
  errors::Result<std::vector<WindowsProduct>> Preflight(const context::Context& ctx, const Plan& plan) const;
  errors::Result<void> Run(const context::Context& ctx, const Plan& plan) const;
};

// CheckRemovable, SafeRemove and this machine's Windows Installer.
errors::Result<Executor> NewHostExecutor();

// The helper's checks in the normal program: the plan and Preflight, and,
// when the removal will start the helper, the executable check of the one
// to be elevated. Nothing is changed.
errors::Result<void> HostPrecheck(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                  const Request& request);

struct HostPrecheckParts {
  std::function<errors::Result<Plan>(const appdescriptor::Descriptor&, const Request&)> NewPlan;
  std::function<errors::Result<Executor>()> NewExecutor;
  // The executable the helper would be started from, and its check.
  std::function<errors::Result<std::string>()> Executable;
  std::function<errors::Result<void>(std::string_view)> CheckExecutable;
};
errors::Result<void> hostPrecheckWith(const HostPrecheckParts& parts, const context::Context& ctx,
                                      const appdescriptor::Descriptor& desc, const Request& request);

}  // namespace appuninstall
