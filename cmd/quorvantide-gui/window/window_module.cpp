// The window module's entry: builds the options, runs the window and hands
// back how it ended.
#include <cstddef>

#include "module_entry.h"
#include "window_module.h"

extern "C" __attribute__((visibility("default"))) int quorvantide_run_window(
    const char* app_id, int argc, char** argv, char* error_text, std::size_t capacity) {
  (void)argc;
  (void)argv;
#ifdef QV_WINDOW_WITHOUT_SELF_UPDATE
  return quorvantide::runWindowModule(app_id, error_text, capacity,
                                      [](webshell::RunHooks&, quorvantide::ConstructionOptions& construction) {
                                        construction.selfUpdate = false;
                                      });
#else
  return quorvantide::runWindowModule(app_id, error_text, capacity);
#endif
}
