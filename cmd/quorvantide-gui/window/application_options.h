// The options the program hands to the window shell: the application
// options with the bound services and the page's asset handler, and the one
// main window's options. applicationOptions runs the service construction;
// the test host calls it too, so it serves exactly what the window binds.
#pragma once

#include "webshell/window.h"

namespace quorvantide {

webshell::ApplicationOptions applicationOptions();

webshell::WindowOptions mainWindowOptions();

}  // namespace quorvantide
