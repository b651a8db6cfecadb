#include "diagnostic_hooks.h"

#include <cstdlib>
#include <string>

#include "logging/logging.h"

namespace quorvantide {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

webshell::RunHooks diagnosticHooks(std::string_view app_id) {
  webshell::RunHooks hooks;
  hooks.app_id = std::string(app_id);
  if (!Env("QUORVANTIDE_LOG_BOUND_CALLS").empty()) {
    hooks.on_answer = [](const bindings::CallReport& report) {
      logging::Printf("quorvantide: bound call %s answered %d",
                      report.method.empty() ? std::to_string(report.id) : report.method, report.status);
    };
    hooks.console_to_stdout = true;
  }
  hooks.smoke_snapshot = Env("QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT");
  if (std::string selector = Env("QUORVANTIDE_WINDOW_SMOKE_SELECTOR"); !selector.empty()) {
    hooks.smoke_selector = selector;
  }
  hooks.picture = Env("QUORVANTIDE_WINDOW_PICTURE");
  return hooks;
}

}  // namespace quorvantide
