// Asks a page whether it shows an element that matches a selector: the
// page waits for it up to a time, checking on every frame it draws, so that
// the answer comes with the frame that shows it. The window's smoke check
// asks it so; the window benchmark's bare window asks it the same way.
#pragma once

#include <webkit2/webkit2.h>

namespace webshell {

inline constexpr const char* kSelectorWaitScript = R"(return await new Promise((resolve) => {
  const limit = performance.now() + wait;
  const check = () => {
    if (document.querySelector(selector) !== null) resolve(true);
    else if (performance.now() > limit) resolve(false);
    else requestAnimationFrame(check);
  };
  check();
});)";

// Asks the page of view, waiting up to waitMs milliseconds; answered is
// called with the result, read by SelectorShown.
inline void AskSelectorShown(WebKitWebView* view, const char* selector, double waitMs, GAsyncReadyCallback answered,
                             gpointer data) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "selector", g_variant_new_string(selector));
  g_variant_builder_add(&args, "{sv}", "wait", g_variant_new_double(waitMs));
  webkit_web_view_call_async_javascript_function(view, kSelectorWaitScript, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, answered, data);
}

// Whether the answer to AskSelectorShown is that the element is shown; an
// error or another answer is not.
inline bool SelectorShown(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool shown = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  return shown;
}

}  // namespace webshell
