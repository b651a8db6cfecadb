// The real window (GTK and WebKit, run under Xvfb): a bound call's answer
// reaches the page while the main loop is kept busy drawing, as it is
// while the page paints its first frames on a slow display.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "webshell/file_server.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace webshell {
namespace {

constexpr const char* kModule = "example.org/q";

// The page asks once and tells when the answer came.
constexpr const char* kPage = R"html(<!doctype html>
<html><body>
<script type="module">
const ids = JSON.parse(document.getElementById('ids').textContent);
const call = (id) => fetch('/__bridge/call', {method: 'POST', body: JSON.stringify({id, args: []})});
await call(ids.held);
await call(ids.got);
</script>
<script type="application/json" id="ids">IDS</script>
</body></html>)html";

// How long the drawing goes on when the answer never comes: only a failing
// run waits for it.
constexpr auto kStarvedAfter = std::chrono::seconds(20);

class Probe {
 public:
  // Answered while the main loop draws without a pause, until the page
  // has the answer (or never gets it).
  int Held() {
    busy_until = std::chrono::steady_clock::now() + kStarvedAfter;
    g_idle_add_full(GDK_PRIORITY_REDRAW, Draw, this, nullptr);
    return 1;
  }
  errors::Result<void> Got() {
    got = true;
    return InvokeOnMainThread([] { gtk_main_quit(); });
  }

  std::atomic<bool> got = false;
  std::atomic<bool> starved = false;
  std::chrono::steady_clock::time_point busy_until;

 private:
  static gboolean Draw(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (probe->got) return G_SOURCE_REMOVE;
    if (std::chrono::steady_clock::now() > probe->busy_until) {
      probe->starved = true;
      return G_SOURCE_REMOVE;
    }
    g_usleep(1000);  // a frame's work
    return G_SOURCE_CONTINUE;
  }
};

TEST(Window, ABoundAnswerIsNotHeldBehindDrawing) {
  auto probe = std::make_shared<Probe>();
  auto registry = std::make_shared<bindings::Registry>(kModule);
  auto held = registry->Bind(probe, "probe", "Probe", "Held", &Probe::Held);
  auto got = registry->Bind(probe, "probe", "Probe", "Got", &Probe::Got);
  ASSERT_TRUE(held && got);

  static std::string page_bytes;
  page_bytes = kPage;
  page_bytes.replace(page_bytes.find("IDS"), 3, nlohmann::json{{"held", *held}, {"got", *got}}.dump());
  static const pageassets::Files files(
      {pageassets::File{"index.html", "text/html; charset=utf-8", page_bytes}});
  RunHooks hooks;
  hooks.browser = Browser{[](const std::string&) -> errors::Result<void> { return errors::Ok(); }};
  ApplicationOptions app{"Quorvantide", "test", registry, FileServer(files)};
  WindowOptions window{"quorvantide-shell", "Quorvantide", 800, 600, 400, 300, false, "/"};
  // A page that never calls must not hang the test.
  g_timeout_add_seconds(90, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  auto ran = webshell::Run(app, window, hooks);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(probe->got) << "the page never had its answer";
  EXPECT_FALSE(probe->starved) << "the answer waited until the drawing stopped";
}

}  // namespace
}  // namespace webshell
