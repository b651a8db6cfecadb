// The window module's entry: builds the options, runs the window and hands
// back how it ended.
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "application_options.h"
#include "diagnostic_hooks.h"
#include "webshell/window.h"
#include "window_module.h"

namespace {

void CopyText(std::string_view text, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvantide_run_window(
    const char* app_id, int argc, char** argv, char* error_text, std::size_t capacity) {
  (void)argc;
  (void)argv;
  try {
    webshell::RunHooks hooks = quorvantide::diagnosticHooks(app_id ? app_id : "");
    if (hooks.on_milestone) hooks.on_milestone("window module entered", std::chrono::steady_clock::now());
    quorvantide::ConstructionOptions construction;
#ifdef QV_WINDOW_WITHOUT_SELF_UPDATE
    construction.selfUpdate = false;
#endif
    webshell::ApplicationOptions app = quorvantide::applicationOptions(construction);
    if (hooks.on_milestone) hooks.on_milestone("services built", std::chrono::steady_clock::now());
    auto ran = webshell::Run(app, quorvantide::mainWindowOptions(), hooks);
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
