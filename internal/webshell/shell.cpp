/*
 * Keeps a copy of the running application's functions under one mutex. Callers copy out what they
 * need and call it after unlocking, so a function run this way may call back in here without
 * deadlock.
 */
#include "webshell/shell.h"

#include <mutex>

namespace webshell {

namespace {
std::mutex mu;  // guards running
RunningApplication running;
bool exists = false;
}  // namespace

void SetRunningApplication(const RunningApplication* app) {
  std::lock_guard lock(mu);
  exists = app != nullptr;
  // Clearing also drops the stored functions and whatever they captured.
  running = app ? *app : RunningApplication{};
}

bool ApplicationExists() {
  std::lock_guard lock(mu);
  return exists;
}

errors::Result<void> OpenURL(std::string_view url) {
  Browser browser;
  {
    std::lock_guard lock(mu);
    if (!exists) return ErrNoApplication;
    browser = running.browser;
  }
  return OpenInBrowser(browser, url);
}

errors::Result<void> InvokeOnMainThread(std::function<void()> fn) {
  std::function<errors::Result<void>(std::function<void()>)> invoke;
  {
    std::lock_guard lock(mu);
    if (!exists || !running.invoke_on_main) return ErrNoApplication;
    invoke = running.invoke_on_main;
  }
  return invoke(std::move(fn));
}

errors::Result<void> DestroyApplication() {
  std::function<void()> destroy;
  {
    std::lock_guard lock(mu);
    if (!exists || !running.destroy) return ErrNoApplication;
    destroy = running.destroy;
  }
  // Takes mu again, so the block above must have released it.
  return InvokeOnMainThread(std::move(destroy));
}

}  // namespace webshell
