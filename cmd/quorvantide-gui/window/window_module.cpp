// The window module's entry: builds the options, runs the window and hands
// back how it ended.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "application_options.h"
#include "logging/logging.h"
#include "webshell/window.h"
#include "window_module.h"

namespace {

void CopyText(std::string_view text, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Diagnostics for the smoke test; none changes what the page can do.
// QUORVANTIDE_LOG_BOUND_CALLS logs one line per answered bound call and
// passes the page's console messages to standard output;
// QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT names a PNG file: once the page shows a
// bound method's answer the window saves its picture there and closes;
// QUORVANTIDE_WINDOW_SMOKE_SELECTOR replaces the CSS selector of the
// element that counts as the answer shown; QUORVANTIDE_WINDOW_PICTURE names
// a PNG file that a picture of the page replaces every two seconds while
// the window is open (for a window on a virtual display).
webshell::RunHooks Hooks(const char* app_id) {
  webshell::RunHooks hooks;
  hooks.app_id = app_id ? app_id : "";
  if (!Env("QUORVANTIDE_LOG_BOUND_CALLS").empty()) {
    hooks.on_answer = [](const bindings::CallReport& report) {
      logging::Printf("quorvantide: bound call %s answered %d",
                      report.method.empty() ? std::to_string(report.id) : report.method,
                      report.status);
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

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvantide_run_window(
    const char* app_id, int argc, char** argv, char* error_text, std::size_t capacity) {
  (void)argc;
  (void)argv;
  try {
    webshell::ApplicationOptions app = quorvantide::applicationOptions();
    auto ran = webshell::Run(app, quorvantide::mainWindowOptions(), Hooks(app_id));
    if (!ran) {
      CopyText(ran.error().Message(), error_text, capacity);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    CopyText(std::string("quorvantide: window failed: ") + e.what(), error_text, capacity);
  } catch (...) {
    CopyText("quorvantide: window failed", error_text, capacity);
  }
  return 1;
}
