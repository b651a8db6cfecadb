/*
 * Builds the hooks for one window run from environment variables, read once per call, so a change
 * to the environment after that has no effect on the hooks already made. An unset variable and an
 * empty one both leave their diagnostic off. Log lines and trace lines go through the same logger,
 * and the two share the answer hook when both are on.
 */
#include "diagnostic_hooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace quorvantide {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The steady clock is the monotonic one, which the benchmark reads too.
void Trace(std::string_view step, std::chrono::steady_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  char seconds[40];
  // The fraction is padded to six digits: 5000042 microseconds print as 5.000042, where an
  // unpadded remainder would read 5.42.
  std::snprintf(seconds, sizeof seconds, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  logging::Printf("quorvantide: trace %s %s", seconds, step);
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
  if (!Env("QUORVANTIDE_WINDOW_TRACE").empty()) {
    hooks.on_milestone = Trace;
    // The logging hook moves into the new one, which calls it after the trace line. It is empty
    // when call logging is off, hence the check before the call.
    hooks.on_answer = [logged = std::move(hooks.on_answer)](const bindings::CallReport& report) {
      Trace("answered " + (report.method.empty() ? std::to_string(report.id) : report.method) + " " +
                std::to_string(report.status),
            std::chrono::steady_clock::now());
      if (logged) logged(report);
    };
  }
  hooks.smoke_snapshot = Env("QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT");
  if (std::string selector = Env("QUORVANTIDE_WINDOW_SMOKE_SELECTOR"); !selector.empty()) {
    hooks.smoke_selector = selector;
  }
  hooks.picture = Env("QUORVANTIDE_WINDOW_PICTURE");
  return hooks;
}

}  // namespace quorvantide
