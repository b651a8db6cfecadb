/*
 * Runs one window from its diagnostics to its end and turns each outcome into an exit code. A
 * returned error and a thrown exception both end as 1 with a text in the caller's buffer, so no
 * exception leaves the entry.
 */
#include "module_entry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "application_options.h"
#include "diagnostic_hooks.h"

namespace quorvantide {
namespace {

void CopyText(std::string_view text, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  // One byte stays for the terminator: a capacity of 8 takes at most 7 bytes of text.
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

int runWindowModule(const char* app_id, char* error_text, std::size_t capacity,
                    const std::function<void(webshell::RunHooks&, ConstructionOptions&)>& adjust) {
  try {
    webshell::RunHooks hooks = diagnosticHooks(app_id ? app_id : "");
    if (hooks.on_milestone) hooks.on_milestone("window module entered", std::chrono::steady_clock::now());
    ConstructionOptions construction;
    // Must run before the services are built from the construction options. A milestone hook set
    // here misses the "entered" step above.
    if (adjust) adjust(hooks, construction);
    webshell::ApplicationOptions app = applicationOptions(construction);
    if (hooks.on_milestone) hooks.on_milestone("services built", std::chrono::steady_clock::now());
    auto ran = webshell::Run(app, mainWindowOptions(), hooks);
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

}  // namespace quorvantide
