// Linux: the window is a GtkWindow holding a WebKitWebView. The page is
// served on the custom scheme "quorvantide" (registered secure and
// CORS-enabled, so fetch and module scripts work as on https); a POST to the
// bridge path goes to the dispatcher. GTK and WebKit are touched on the main
// thread only: the page's own files are answered at once from memory, every
// other request on a task of its own, whose response is handed back to the
// main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "webshell/bridge.h"
#include "webshell/children.h"
#include "webshell/navigation.h"
#include "webshell/selector_wait.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace webshell {

namespace {

constexpr std::chrono::seconds kSmokeWait{20};
// How long WebKit's processes get to end when the window has closed, and
// again after they were killed.
constexpr std::chrono::milliseconds kChildGrace{1000};

struct Shell {
  ApplicationOptions app;
  WindowOptions options;
  RunHooks hooks;
  Browser browser;
  context::Context app_context = context::Context::Background();
  std::unique_ptr<bindings::Dispatcher> dispatcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool smoke_started = false;
  bool smoke_shown = false;        // the page showed the smoke's element
  bool smoke_finishing = false;    // its picture is being taken
  bool call_answered = false;      // a bound call was answered 200
  bool reloading = false;  // a reload after a crash has not finished loading
  bool picture_failed = false;
  bool elements_pending = false;  // a reading of the element boxes is on its way
  bool elements_failed = false;
  std::uint64_t elements_sequence = 0;
  std::chrono::steady_clock::time_point smoke_deadline;
  bool mapped = false;
};

void Mark(const Shell* shell, std::string_view milestone,
          std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
  if (shell->hooks.on_milestone) shell->hooks.on_milestone(milestone, at);
}

// A response on its way back to the main thread.
struct Completion {
  WebKitURISchemeRequest* request;  // a reference of our own
  Response response;
  Shell* shell;
  bool bound_call;
  std::string path;  // for the milestone of a page request
};

void Finish(WebKitURISchemeRequest* request, const Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      // WebKit takes the bare MIME type here ("text/css"); with its
      // parameters it would not recognise a style sheet or a script. The
      // full value (with the charset) travels as the header.
      std::string essence = value.substr(0, value.find(';'));
      while (!essence.empty() && essence.back() == ' ') essence.pop_back();
      webkit_uri_scheme_response_set_content_type(response, essence.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void StartSmoke(Shell* shell);
void FinishSmoke(Shell* shell);

gboolean FinishOnMain(gpointer data) {
  std::unique_ptr<Completion> c(static_cast<Completion*>(data));
  Finish(c->request, c->response);
  g_object_unref(c->request);
  if (c->shell->hooks.on_milestone) {
    Mark(c->shell, c->bound_call ? "bound call answered " + std::to_string(c->response.status)
                                 : "served " + c->path + " " + std::to_string(c->response.status));
  }
  if (c->bound_call && c->response.status == 200) {
    c->shell->call_answered = true;
    FinishSmoke(c->shell);
  }
  return G_SOURCE_REMOVE;
}

// Hands a response to the main loop; safe from any thread. At the loop's
// default priority, as WebKit's own messages: at idle priority it would
// wait behind every redraw, and a page drawing its first frames would get
// its answers only when they ended.
void Post(Shell* shell, WebKitURISchemeRequest* request, Response response, bool bound_call,
          std::string path = {}) {
  g_idle_add_full(G_PRIORITY_DEFAULT, FinishOnMain,
                  new Completion{request, std::move(response), shell, bound_call, std::move(path)}, nullptr);
}

Headers RequestHeaders(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// Reads at most limit + 1 bytes of the request body, so that an oversized
// call is seen as such without reading it all.
std::string ReadBody(WebKitURISchemeRequest* request, std::size_t limit) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  while (body.size() <= limit) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// Only the window's own page may call: the request must come from our web
// view while it shows our origin, and a stated Origin must be ours.
bool FromOwnPage(Shell* shell, WebKitURISchemeRequest* request, const Headers& headers) {
  if (webkit_uri_scheme_request_get_web_view(request) != shell->view) return false;
  const char* shown = webkit_web_view_get_uri(shell->view);
  if (!shown || !SameOrigin(shown, kPageOrigin)) return false;
  if (auto origin = Header(headers, "Origin")) {
    if (!SameOrigin(std::string(*origin) + "/", kPageOrigin)) return false;
  }
  return true;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto uri = ParseURI(webkit_uri_scheme_request_get_uri(request));
  if (!uri || webkit_uri_scheme_request_get_web_view(request) != shell->view ||
      !SameOrigin(webkit_uri_scheme_request_get_uri(request), kPageOrigin)) {
    Finish(request, NotFound());
    return;
  }
  Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.path = uri->path;
  req.query = uri->query;
  req.headers = RequestHeaders(request);

  if (req.path == kBridgePath) {
    if (!FromOwnPage(shell, request, req.headers)) {
      Finish(request, Refuse(403, ErrForeignCaller));
      return;
    }
    if (req.method != "POST") {
      Finish(request, Refuse(405, ErrBridgeMethod));
      return;
    }
    std::string body = ReadBody(request, bindings::kMaxCallBytes);
    Mark(shell, "bound call received");
    g_object_ref(request);
    shell->dispatcher->Dispatch(std::move(body), [shell, request](bindings::Reply reply) {
      Post(shell, request, FromReply(reply), true);
    });
    return;
  }

  if (shell->hooks.on_milestone) Mark(shell, "request " + req.path);
  // The page's own files are in memory: answered here, without a task and
  // a trip back through the main loop, which a loaded machine makes long.
  std::optional<Response> at_once;
  try {
    if (shell->app.assets) at_once = shell->app.assets->ServeAtOnce(req);
  } catch (const std::exception& e) {
    logging::Printf("quorvantide: page request %s failed: %s", req.path, e.what());
    at_once = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "500\n"};
  }
  if (at_once) {
    Finish(request, *at_once);
    if (shell->hooks.on_milestone) Mark(shell, "served " + req.path + " " + std::to_string(at_once->status));
    return;
  }
  g_object_ref(request);
  auto assets = shell->app.assets;
  auto serve = [shell, request, assets, req = std::move(req)] {
    Response response = NotFound();
    try {
      if (assets) response = assets->Serve(req);
    } catch (const std::exception& e) {
      logging::Printf("quorvantide: page request %s failed: %s", req.path, e.what());
      response = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "500\n"};
    }
    Post(shell, request, std::move(response), false, shell->hooks.on_milestone ? req.path : std::string());
  };
  try {
    std::thread(serve).detach();
  } catch (const std::system_error&) {
    serve();
  }
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = target ? target : "";
  Navigation verdict = ClassifyNavigation(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && verdict == Navigation::kAllow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // One window only: a new window or a navigation away is refused, and an
  // outside web address goes to the default browser.
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::kOpenOutside) {
    if (auto opened = OpenInBrowser(shell->browser, uri); !opened) {
      logging::Printf("quorvantide: open %s in the browser: %v", uri, opened.error());
    }
  } else if (verdict == Navigation::kRefuse) {
    logging::Printf("quorvantide: navigation to %q refused", uri);
  }
  return TRUE;
}

// A crashed web process leaves the last picture of the page standing and
// stops its polling: the page is loaded anew, once per crash. A crash
// before that reload finished loading is not answered with another one, so
// a page that cannot load does not loop.
void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
  if (shell->reloading) {
    logging::Printf("quorvantide: the page's web process ended (%s) again before the page loaded; not reloading", why);
    return;
  }
  logging::Printf("quorvantide: the page's web process ended (%s); reloading the page", why);
  shell->reloading = true;
  webkit_web_view_load_uri(view, PageURL(shell->options.url).c_str());
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    Mark(shell, "page load committed");
    // The document may show what is watched for before any script has run.
    StartSmoke(shell);
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    Mark(shell, "page load finished");
    shell->reloading = false;
  }
}

void OnPageClose(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) gtk_widget_destroy(shell->window);
}

// --- The smoke diagnostic: picture of the page, then close. ---

// The script world of the trace's reading of the page's times.
constexpr const char* kTraceWorld = "quorvantide-trace";

void CloseWindow(Shell* shell) {
  if (shell->window) gtk_widget_destroy(shell->window);
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface) {
    cairo_status_t status = cairo_surface_write_to_png(surface, shell->hooks.smoke_snapshot.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
      logging::Printf("quorvantide: smoke: write %s: %s", shell->hooks.smoke_snapshot,
                      cairo_status_to_string(status));
    }
    cairo_surface_destroy(surface);
  } else {
    logging::Printf("quorvantide: smoke: no picture of the page: %s",
                    error ? error->message : "unknown");
    g_clear_error(&error);
  }
  CloseWindow(shell);
}

gboolean SmokePoll(gpointer data);

// The page's own times of its start (navigation and paint timing), read
// from a script world of the diagnostic's own, for the trace: each is told
// at the moment it happened, reckoned back from the answer.
constexpr const char* kPageTimesScript = R"(const times = {};
const nav = performance.getEntriesByType('navigation')[0];
if (nav) {
  times['page response end'] = nav.responseEnd;
  times['page interactive'] = nav.domInteractive;
  times['page content loaded'] = nav.domContentLoadedEventEnd;
  times['page load event'] = nav.loadEventEnd;
}
for (const paint of performance.getEntriesByType('paint')) times['page ' + paint.name] = paint.startTime;
return JSON.stringify({ now: performance.now(), times });)";

void TakeSmokeSnapshot(Shell* shell);

void OnPageTimes(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const auto now = std::chrono::steady_clock::now();
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  g_clear_error(&error);
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto record = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (record.is_object() && record["now"].is_number() && record["times"].is_object()) {
      const double page_now = record["now"].get<double>();
      for (const auto& [step, at] : record["times"].items()) {
        if (!at.is_number() || at.get<double>() <= 0) continue;
        Mark(shell, step,
             now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double, std::milli>(page_now - at.get<double>())));
      }
    }
  }
  if (value) g_object_unref(value);
  TakeSmokeSnapshot(shell);
}

void TakeSmokeSnapshot(Shell* shell) {
  webkit_web_view_get_snapshot(shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               OnSnapshot, shell);
}

// Shown, and no call answered yet: looked at again until the deadline.
gboolean AwaitAnswer(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->smoke_finishing || !shell->window) return G_SOURCE_REMOVE;
  if (std::chrono::steady_clock::now() > shell->smoke_deadline) {
    logging::Println("quorvantide: smoke: the page answered no bound call");
    CloseWindow(shell);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The page is asked once to wait for the element, checked on every frame
// it draws, so that the answer comes with the frame that shows it; a page
// loaded anew (after a crash) drops the wait, and it is asked again.
void OnSmokeAnswer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (webshell::SelectorShown(source, result)) {
    Mark(shell, "smoke shown");
    logging::Println("quorvantide: smoke: the page shows a bound answer");
    shell->smoke_shown = true;
    FinishSmoke(shell);
    if (!shell->smoke_finishing) g_timeout_add(100, AwaitAnswer, shell);
    return;
  }
  if (std::chrono::steady_clock::now() > shell->smoke_deadline) {
    logging::Println("quorvantide: smoke: the page shows no bound answer");
    CloseWindow(shell);
    return;
  }
  g_timeout_add(100, SmokePoll, shell);
}

gboolean SmokePoll(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(shell->smoke_deadline -
                                                                    std::chrono::steady_clock::now());
  webshell::AskSelectorShown(shell->view, shell->hooks.smoke_selector.c_str(),
                             static_cast<double>(std::max<std::int64_t>(left.count(), 0)), OnSmokeAnswer, shell);
  return G_SOURCE_REMOVE;
}

// The picture is of a page whose code runs: it is taken once the element
// is shown and a call was answered too.
void FinishSmoke(Shell* shell) {
  if (!shell->smoke_shown || !shell->call_answered || shell->smoke_finishing || !shell->window) return;
  shell->smoke_finishing = true;
  if (!shell->hooks.on_milestone) {
    TakeSmokeSnapshot(shell);
    return;
  }
  webkit_web_view_call_async_javascript_function(shell->view, kPageTimesScript, -1, nullptr, kTraceWorld, nullptr,
                                                 nullptr, OnPageTimes, shell);
}

void StartSmoke(Shell* shell) {
  if (shell->hooks.smoke_snapshot.empty() || shell->smoke_started || !shell->window) return;
  shell->smoke_started = true;
  shell->smoke_deadline = std::chrono::steady_clock::now() + kSmokeWait;
  SmokePoll(shell);
}

// --- The picture diagnostic: the page saved as PNG at intervals. ---

void OnPicture(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  g_clear_error(&error);
  if (!surface) return;  // the page is not drawn yet; the next tick tries again
  // Written beside the picture and renamed over it, so that a viewer never
  // reads half a file.
  const std::string& path = shell->hooks.picture;
  const std::string partial = path + ".partial";
  if (cairo_surface_write_to_png(surface, partial.c_str()) != CAIRO_STATUS_SUCCESS ||
      std::rename(partial.c_str(), path.c_str()) != 0) {
    if (!shell->picture_failed) logging::Printf("quorvantide: picture of the window: cannot write %s", path);
    shell->picture_failed = true;
    std::remove(partial.c_str());
  }
  cairo_surface_destroy(surface);
}

gboolean TakePicture(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->window) return G_SOURCE_REMOVE;
  webkit_web_view_get_snapshot(shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, OnPicture, shell);
  return G_SOURCE_CONTINUE;
}

// --- The element diagnostic: where the page shows chosen elements. ---

// Reads the boxes of the elements that match each selector and turns them
// into screen pixels: the view's origin on the screen plus the box scaled
// by the page's zoom, times the display's scale. Reads only.
constexpr const char* kElementsScript = R"(const boxes = {};
for (const selector of JSON.parse(selectors)) {
  let found;
  try {
    found = [...document.querySelectorAll(selector)];
  } catch {
    boxes[selector] = null;
    continue;
  }
  boxes[selector] = found.map((element) => [element, element.getBoundingClientRect()])
    .filter(([, box]) => box.width > 0 && box.height > 0)
    .map(([element, box]) => ({
      x: Math.round((originX + box.left * zoom) * scale),
      y: Math.round((originY + box.top * zoom) * scale),
      width: Math.round(box.width * zoom * scale),
      height: Math.round(box.height * zoom * scale),
      text: (element.innerText ?? element.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 200),
      disabled: element.disabled === true || element.getAttribute('aria-disabled') === 'true',
      focused: element === document.activeElement,
    }));
}
return JSON.stringify({
  sequence,
  view: { x: originX * scale, y: originY * scale, width: viewWidth * scale, height: viewHeight * scale },
  elements: boxes,
});)";

// A script world of the diagnostic's own: it shares the page's document but
// none of its script objects.
constexpr const char* kElementsWorld = "quorvantide-element-boxes";

void OnElements(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->elements_pending = false;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  g_clear_error(&error);
  // Not read (the page is loading anew): the next tick tries again.
  if (!value) return;
  if (!jsc_value_is_string(value)) {
    g_object_unref(value);
    return;
  }
  char* text = jsc_value_to_string(value);
  g_object_unref(value);
  const std::string& path = shell->hooks.element_rects;
  const std::string partial = path + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  bool written = out != nullptr && std::fputs(text, out) >= 0;
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
    if (!shell->elements_failed) logging::Printf("quorvantide: element boxes: cannot write %s", path);
    shell->elements_failed = true;
    std::remove(partial.c_str());
  }
  g_free(text);
}

gboolean ReadElements(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->window) return G_SOURCE_REMOVE;
  if (shell->elements_pending) return G_SOURCE_CONTINUE;
  GtkWidget* view = GTK_WIDGET(shell->view);
  GdkWindow* top = gtk_widget_get_window(shell->window);
  if (!top || !gtk_widget_get_mapped(view)) return G_SOURCE_CONTINUE;
  int top_x = 0, top_y = 0, in_x = 0, in_y = 0;
  gdk_window_get_origin(top, &top_x, &top_y);
  if (!gtk_widget_translate_coordinates(view, shell->window, 0, 0, &in_x, &in_y)) return G_SOURCE_CONTINUE;
  GtkAllocation box;
  gtk_widget_get_allocation(view, &box);
  const std::string selectors = nlohmann::json(shell->hooks.element_selectors).dump();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "selectors", g_variant_new_string(selectors.c_str()));
  g_variant_builder_add(&args, "{sv}", "sequence",
                        g_variant_new_double(static_cast<double>(++shell->elements_sequence)));
  g_variant_builder_add(&args, "{sv}", "originX", g_variant_new_double(top_x + in_x));
  g_variant_builder_add(&args, "{sv}", "originY", g_variant_new_double(top_y + in_y));
  g_variant_builder_add(&args, "{sv}", "viewWidth", g_variant_new_double(box.width));
  g_variant_builder_add(&args, "{sv}", "viewHeight", g_variant_new_double(box.height));
  g_variant_builder_add(&args, "{sv}", "zoom", g_variant_new_double(webkit_web_view_get_zoom_level(shell->view)));
  g_variant_builder_add(&args, "{sv}", "scale", g_variant_new_double(gtk_widget_get_scale_factor(view)));
  shell->elements_pending = true;
  webkit_web_view_call_async_javascript_function(shell->view, kElementsScript, -1, g_variant_builder_end(&args),
                                                 kElementsWorld, nullptr, nullptr, OnElements, shell);
  return G_SOURCE_CONTINUE;
}

// --- The window's place. ---

// Maximising is the window manager's work. Where there is none (an X
// server on its own, as a kiosk or a virtual display runs it), the window
// takes the monitor's work area itself, as maximised it would have.
bool WindowManagerMaximises(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                               gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) &&
           gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                               gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"));
  }
#endif
  (void)display;
  return true;  // Wayland: the compositor is the window manager
}

// Accelerated compositing pays where a GPU draws. An X server that offers
// no direct rendering (a virtual display, a remote one) leaves GL to Mesa's
// software rasteriser, where compositing the page's layers costs more than
// WebKit's own painting: the page's first frame there came a second later
// under load. Such a display gets the view without it.
bool DirectRendering(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0, event = 0, error = 0;
    for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
      if (XQueryExtension(x, extension, &opcode, &event, &error)) return true;
    }
    return false;
  }
#endif
  (void)display;
  return true;
}

void Maximise(GtkWindow* window) {
  gtk_window_maximize(window);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (WindowManagerMaximises(display)) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x, area.y);
  gtk_window_set_default_size(window, area.width, area.height);
}

// --- Running a function on the main thread. ---

struct Invocation {
  std::function<void()> fn;
  std::promise<void> done;
};

gboolean RunInvocation(gpointer data) {
  Invocation* invocation = static_cast<std::shared_ptr<Invocation>*>(data)->get();
  try {
    invocation->fn();
  } catch (...) {
  }
  invocation->done.set_value();
  return G_SOURCE_REMOVE;
}

errors::Result<void> InvokeOnMain(const context::Context& app, std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return errors::Ok();
  }
  auto invocation = std::make_shared<Invocation>();
  invocation->fn = std::move(fn);
  auto done = invocation->done.get_future();
  // The main loop frees nothing of it: the shared pointer held by the
  // source keeps the invocation alive even when the loop ends first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, RunInvocation, new std::shared_ptr<Invocation>(invocation),
      [](gpointer data) { delete static_cast<std::shared_ptr<Invocation>*>(data); });
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (app.Done()) return ErrNoApplication;
  }
  return errors::Ok();
}

}  // namespace

errors::Result<void> Run(const ApplicationOptions& app, const WindowOptions& window,
                         const RunHooks& hooks) {
  if (!hooks.app_id.empty()) g_set_prgname(hooks.app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return ErrNoDisplay;
  if (hooks.on_milestone) hooks.on_milestone("display opened", std::chrono::steady_clock::now());
  g_set_application_name(app.name.c_str());

  auto [app_context, cancel] = context::WithCancel(context::Context::Background());
  // Shared with the tasks still in flight when the window closes; they
  // find the context canceled and their answers are never delivered.
  auto* shell = new Shell();
  shell->app = app;
  shell->options = window;
  shell->hooks = hooks;
  shell->browser = hooks.browser;
  shell->app_context = app_context;
  if (!shell->browser.open) shell->browser = LinuxBrowser();
  bindings::Dispatcher::Options dispatch;
  dispatch.on_answer = hooks.on_answer;
  auto services = app.services ? app.services : std::make_shared<const bindings::Registry>();
  shell->dispatcher = std::make_unique<bindings::Dispatcher>(services, app_context, dispatch);

  WebKitWebContext* web = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  std::string scheme(kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), OnSchemeRequest, shell, nullptr);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gwindow = GTK_WINDOW(shell->window);
  gtk_widget_set_name(shell->window, window.name.c_str());
  gtk_window_set_role(gwindow, window.name.c_str());
  gtk_window_set_title(gwindow, window.title.c_str());
  gtk_window_set_default_size(gwindow, window.width, window.height);
  GdkGeometry limits{};
  limits.min_width = window.min_width;
  limits.min_height = window.min_height;
  gtk_window_set_geometry_hints(gwindow, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (window.maximised) Maximise(gwindow);

  shell->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web));
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (!DirectRendering(gtk_widget_get_display(shell->window))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, hooks.console_to_stdout);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(OnDecidePolicy), shell);
  g_signal_connect(shell->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), shell);
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(OnLoadChanged), shell);
  g_signal_connect(shell->view, "close", G_CALLBACK(OnPageClose), shell);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Shell*>(data)->window = nullptr;
                     gtk_main_quit();
                   }),
                   shell);

  RunningApplication running{shell->browser,
                             [app_context](std::function<void()> fn) { return InvokeOnMain(app_context, std::move(fn)); },
                             [shell] { CloseWindow(shell); }};
  SetRunningApplication(&running);

  g_signal_connect(shell->window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<Shell*>(data);
                     if (!s->mapped) Mark(s, "window mapped");
                     s->mapped = true;
                     return FALSE;
                   }),
                   shell);

  webkit_web_view_load_uri(shell->view, PageURL(window.url).c_str());
  gtk_widget_show_all(shell->window);
  Mark(shell, "window shown");
  if (!hooks.picture.empty()) {
    g_timeout_add(static_cast<guint>(std::max<std::int64_t>(hooks.picture_interval.count(), 100)), TakePicture,
                  shell);
  }
  if (!hooks.element_rects.empty()) {
    g_timeout_add(static_cast<guint>(std::max<std::int64_t>(hooks.element_interval.count(), 50)), ReadElements,
                  shell);
  }
  gtk_main();

  SetRunningApplication(nullptr);
  cancel();
  // WebKit's own processes would outlive the window; calls still running
  // are not waited for.
  EndedChildren ended = EndOwnChildren(kChildGrace);
  for (pid_t pid : ended.killed) {
    logging::Printf("quorvantide: helper process %d did not end when asked; killed", pid);
  }
  return errors::Ok();
}

}  // namespace webshell
