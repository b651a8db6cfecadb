// What the running window application offers the rest of the program: it
// reports whether it exists, opens an address in the default browser, runs
// a function on its own (main) thread, waiting for it, and destroys itself
// there, which ends its run and with it the program. Before the window
// application runs and after it ended, ApplicationExists() is false and the
// others fail with ErrNoApplication.
#pragma once

#include <functional>
#include <string_view>

#include "seam/errors/errors.h"
#include "webshell/browser.h"

namespace webshell {

inline const errors::Error ErrNoApplication = errors::New("webshell: no window application");

bool ApplicationExists();

// Opens an http(s) address in the default browser (see browser.h).
errors::Result<void> OpenURL(std::string_view url);

// Runs fn on the window's main thread and waits until it returned; called
// on the main thread itself, runs fn at once.
errors::Result<void> InvokeOnMainThread(std::function<void()> fn);

// Destroys the window application on its main thread and waits until that
// ran; ErrNoApplication when none runs or it cannot destroy itself.
errors::Result<void> DestroyApplication();

// Set by the window while it runs (window_linux.cpp) and by tests.
struct RunningApplication {
  Browser browser;
  std::function<errors::Result<void>(std::function<void()>)> invoke_on_main;
  // Run on the main thread: destroys the window, which ends the run.
  std::function<void()> destroy{};
};
void SetRunningApplication(const RunningApplication* app);

}  // namespace webshell
