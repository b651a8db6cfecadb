// The floor the window is measured against: a bare GTK 3 + WebKitGTK 4.1
// program that serves one static HTML file on a custom scheme of its own
// (from memory, as the program serves its page) and prints a marker on
// standard error when the page shows the element the benchmark waits for,
// checked as the program's own diagnostic checks it
// (internal/webshell/selector_wait.h); then it closes.
// Along the way it prints the steps of its start as the program's trace
// does ("bare: trace <seconds> <step>", on the monotonic clock). Its view
// has the program's own settings (internal/webshell/window_linux.cpp), so
// that the two differ in what they do, not in how WebKit is set up.
//   bare_window <page.html> <selector>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>
#include <time.h>

#include <cstdio>
#include <initializer_list>

#include "webshell/selector_wait.h"

namespace {

void Trace(const char* step) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "bare: trace %lld.%06ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, step);
}

// The program's rule: without direct rendering (a virtual display), GL is
// the software rasteriser and the view paints without accelerated
// compositing.
bool DirectRendering() {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int opcode = 0, event = 0, error = 0;
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    if (XQueryExtension(x, extension, &opcode, &event, &error)) return true;
  }
  return false;
}

void SetUpAsTheProgram(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!DirectRendering()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
}

struct Bare {
  GBytes* page = nullptr;
  const char* selector = nullptr;
  GtkWidget* window = nullptr;
  bool asked = false;
};

void OnRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  Trace("request /");
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bare->page);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bare->page)),
                                   "text/html");
  g_object_unref(stream);
  Trace("served / 200");
}

void OnShown(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const bool shown = webshell::SelectorShown(source, result);
  if (shown) Trace("smoke shown");
  std::fprintf(stderr, shown ? "bare: the page is shown\n" : "bare: the page shows nothing\n");
  std::fflush(stderr);
  gtk_widget_destroy(bare->window);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) Trace("page load committed");
  if (event == WEBKIT_LOAD_FINISHED) Trace("page load finished");
  if (event != WEBKIT_LOAD_COMMITTED || bare->asked) return;
  bare->asked = true;
  webshell::AskSelectorShown(view, bare->selector, 20000, OnShown, bare);
}

}  // namespace

int main(int argc, char** argv) {
  Trace("main entered");
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_window <page.html> <selector>\n");
    return 2;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[1], &contents, &length, nullptr)) {
    std::fprintf(stderr, "bare: cannot read %s\n", argv[1]);
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare: cannot open the display\n");
    return 1;
  }
  Trace("display opened");
  Bare bare;
  bare.page = g_bytes_new_take(contents, length);
  bare.selector = argv[2];

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(web), "bare");
  webkit_web_context_register_uri_scheme(web, "bare", OnRequest, &bare, nullptr);

  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The size and state of the program's own window: maximised, and with no
  // window manager to do it (a virtual display), filling the screen itself.
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 1440, 960);
  gtk_window_maximize(GTK_WINDOW(bare.window));
  GdkScreen* screen = gdk_screen_get_default();
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"))) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    gtk_window_move(GTK_WINDOW(bare.window), area.x, area.y);
    gtk_window_set_default_size(GTK_WINDOW(bare.window), area.width, area.height);
  }
  GtkWidget* view = webkit_web_view_new_with_context(web);
  SetUpAsTheProgram(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &bare);
  gtk_container_add(GTK_CONTAINER(bare.window), view);
  g_signal_connect(bare.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/");
  g_signal_connect(bare.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     static bool mapped = false;
                     if (!mapped) Trace("window mapped");
                     mapped = true;
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(bare.window);
  Trace("window shown");
  gtk_main();
  g_bytes_unref(bare.page);
  return 0;
}
