// What every build of the window module does in its entry: the
// diagnostics, the services, the window's loop, and how it ended in the
// entry's form (0, or 1 with the failure's text cut to capacity). A build
// changes only its construction options and hooks, through adjust.
#pragma once

#include <cstddef>
#include <functional>

#include "service_construction.h"
#include "webshell/window.h"

namespace quorvantide {

int runWindowModule(const char* app_id, char* error_text, std::size_t capacity,
                    const std::function<void(webshell::RunHooks&, ConstructionOptions&)>& adjust = {});

}  // namespace quorvantide
