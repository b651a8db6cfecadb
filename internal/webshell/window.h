// The window application: one web-view window (GTK 3 with WebKitGTK 4.1)
// that shows the embedded page on its own origin and lets it call the bound
// services. The page's own files are answered at once from memory, every
// other request of the page is served on a task of its own and answered on
// the main thread; the page alone can call, and navigation away
// from its origin is refused (outside web addresses open in the default
// browser). Run blocks on the main loop until the window closes; closing it
// cancels the context of every call in flight, whose answers are dropped,
// and ends WebKit's own processes before Run returns (children.h), so that
// none outlives the program. When the page's web process crashes, the page
// is loaded anew, once per crash.
// Run is meant to run once per process: the custom scheme is registered on
// the process's default web context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/dispatcher.h"
#include "bindings/registry.h"
#include "seam/errors/errors.h"
#include "webshell/browser.h"
#include "webshell/http.h"

namespace webshell {

struct ApplicationOptions {
  std::string name;
  std::string description;
  // The bound services; read-only once the window runs.
  std::shared_ptr<const bindings::Registry> services;
  // The page files (and the catalog image route in front of them).
  std::shared_ptr<Handler> assets;
};

struct WindowOptions {
  std::string name;   // the widget and window role name
  std::string title;
  int width = 0;      // the size when not maximised
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Maximised by the window manager; where there is none (an X server on
  // its own), the window fills the monitor's work area itself.
  bool maximised = false;
  std::string url = "/";  // the page path on the window's origin
};

// What the program adds to a run beyond the options: its identity, the
// browser table, and diagnostics that change no behaviour of the page.
struct RunHooks {
  std::string app_id;  // the program name GLib reports (g_set_prgname)
  Browser browser;     // empty: LinuxBrowser()
  // Told after each answered call, on the call's task.
  std::function<void(const bindings::CallReport&)> on_answer;
  // Told at each step of the window's start and of the page's requests:
  // "display opened", "window shown", "window mapped", "page load
  // committed", "page load finished", "request <path>",
  // "served <path> <status>", "bound call received", "bound call answered
  // <status>", "smoke shown", and then the page's own times of its start
  // ("page first-contentful-paint", "page content loaded", ...), each with
  // the moment it happened. On the main thread; must be cheap.
  std::function<void(std::string_view, std::chrono::steady_clock::time_point)> on_milestone;
  // The page's console messages go to standard output.
  bool console_to_stdout = false;
  // Non-empty: from the moment the page's document is committed, watch
  // for an element that matches smoke_selector (checked on each frame the
  // page draws, and told on standard error the moment it is found); once
  // it is shown and a call was answered, save a picture of the page to
  // smoke_snapshot (PNG) and close the window; after 20 s without both,
  // log and close.
  std::string smoke_snapshot;
  std::string smoke_selector = "[data-bound-answer]";
  // Non-empty: while the window runs, save a picture of the page to this
  // PNG file every picture_interval (replaced whole, never half written),
  // for a window on a display nobody looks at.
  std::string picture;
  std::chrono::milliseconds picture_interval{2000};
  // Non-empty: while the window runs, every element_interval, this file is
  // replaced whole by one JSON record of where the page shows the elements
  // that match each of element_selectors, in screen pixels:
  //   {"sequence": 7, "view": {"x": 0, "y": 0, "width": 1440, "height": 960},
  //    "elements": {"<selector>": [{"x": 40, "y": 96, "width": 88,
  //      "height": 32, "text": "Install", "disabled": false,
  //      "focused": false}]}}
  // An element with no box (not shown) is left out; a selector the page
  // cannot parse maps to null. For a test that works the window with real
  // input events: it only reads the page, from a script world of its own,
  // and the program has no setting that turns it on.
  std::string element_rects;
  std::vector<std::string> element_selectors;
  std::chrono::milliseconds element_interval{200};
};

inline const errors::Error ErrNoDisplay = errors::New("webshell: cannot open the display");

errors::Result<void> Run(const ApplicationOptions& app, const WindowOptions& window,
                         const RunHooks& hooks = {});

}  // namespace webshell
