// The seam between the program's start-up and its window.
//
// Start-up (the static program "quorvantide") answers the command-line modes
// without loading GTK, WebKit or any service. To open the window it replaces
// itself with the window program ("<prefix>/libexec/quorvantide-window"),
// which runs the window module's entry below with the application identity
// and the original arguments:
//   quorvantide-window --app-user-model-id=<id> -- <arguments...>
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::string_view kWindowProgramRelativePath = "libexec/quorvantide-window";
inline constexpr std::string_view kAppIDOption = "--app-user-model-id=";

extern "C" {

// Builds the services, opens the window and runs its loop until it closes.
// app_id is the process's application identity; the module hands it to GLib
// (g_set_prgname) before GTK starts. Gives 0 when the window closed
// normally; otherwise 1, with the failure's text (NUL-terminated, cut to
// capacity) in error_text.
int quorvantide_run_window(const char* app_id, int argc, char** argv, char* error_text,
                           std::size_t capacity);
}
