/*
 * Builds the removal plan from a descriptor and a request, taking the install folder from the
 * entry point, with optional sources that can replace either lookup.
 */
#include "appuninstall/executor.h"

namespace appuninstall {

errors::Result<std::string> installFolder(const appdescriptor::Descriptor& desc) {
  auto entry = TRY(desc.Windows.ResolveEntryPoint());
  return windowsDir(entry.string());
}

errors::Result<Plan> newPlanFrom(const PlanSources& sources, const appdescriptor::Descriptor& desc,
                                 const Request& request) {
  Plan plan{.Desc = desc, .RemoveProducts = true, .InstallFolder = {}, .PurgePaths = {}, .Request = request};
  if (sources.EntryPoint) {
    auto entry = TRY(sources.EntryPoint(desc));
    plan.InstallFolder = windowsDir(entry.string());
  } else {
    plan.InstallFolder = TRY(installFolder(desc));
  }
  // Without a purge request PurgePaths stays empty, and hostPrecheckWith then skips its helper
  // check.
  if (request.Purge) plan.PurgePaths = TRY(sources.PurgePaths ? sources.PurgePaths(desc) : PurgePaths(desc));
  return plan;
}

errors::Result<Plan> NewPlan(const appdescriptor::Descriptor& desc, const Request& request) {
  // Empty sources select installFolder and the PurgePaths function.
  return newPlanFrom({}, desc, request);
}

}  // namespace appuninstall
