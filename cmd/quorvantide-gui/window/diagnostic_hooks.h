// The window's diagnostics that the environment turns on, for the program's
// tests on a virtual display; none changes what the page does or can do.
//   QUORVANTIDE_LOG_BOUND_CALLS        one log line per answered bound call,
//                                      and the page's console messages on
//                                      standard output
//   QUORVANTIDE_WINDOW_SMOKE_SNAPSHOT  a PNG file: once the page shows a
//                                      bound method's answer the window saves
//                                      its picture there and closes
//   QUORVANTIDE_WINDOW_SMOKE_SELECTOR  the CSS selector of the element that
//                                      counts as that answer shown
//   QUORVANTIDE_WINDOW_PICTURE         a PNG file that a picture of the page
//                                      replaces every two seconds while the
//                                      window is open
//   QUORVANTIDE_WINDOW_TRACE           one line per step of the start
//                                      ("quorvantide: trace <seconds> <step>",
//                                      seconds on the monotonic clock, which
//                                      the window benchmark reads against
//                                      its own start of the process)
#pragma once

#include <string_view>

#include "webshell/window.h"

namespace quorvantide {

webshell::RunHooks diagnosticHooks(std::string_view app_id);

}  // namespace quorvantide
