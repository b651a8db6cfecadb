// The options the program hands to the window shell: the application
// options with the bound services and the page's asset handler, and the one
// main window's options. applicationOptions runs the service construction;
// the test host calls it too, so it serves exactly what the window binds
// (on a test machine, with the machine's releases).
#pragma once

#include "service_construction.h"
#include "webshell/window.h"

namespace quorvantide {

webshell::ApplicationOptions applicationOptions(const ConstructionOptions& construction = {});

webshell::WindowOptions mainWindowOptions();

}  // namespace quorvantide
