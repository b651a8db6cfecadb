// The real window (GTK and WebKit, run under Xvfb): a fixture page calls a
// bound method, tries to leave its origin and reports where it is; its web
// process is killed once on the way. Run by CTest through xvfb-run.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "testsupport/processes.h"
#include "webshell/children.h"
#include "webshell/file_server.h"
#include "webshell/shell.h"
#include "webshell/window.h"
#include "logging/testing/sink_seam.h"

namespace webshell {
namespace {

constexpr const char* kModule = "example.org/q";

// The page: it tells each load (the first one crashes its web process), then
// a bound call with arguments, a navigation to an outside web address
// (handed to the browser), one to a file (refused), then its report.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><p id="state">starting</p>
<script type="module">
const ids = JSON.parse(document.getElementById('ids').textContent);
async function call(id, args) {
  const r = await fetch('/__bridge/call', {method: 'POST', body: JSON.stringify({id, args})});
  return {status: r.status, body: await r.json()};
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
await call(ids.loaded, []);
const echo = await call(ids.echo, ['ab', 2]);
const wrong = await call(ids.echo, [2, 'ab']);
location.href = 'https://outside.example/notes';
await sleep(300);
location.href = 'file:///etc/passwd';
await sleep(300);
await call(ids.report, [JSON.stringify({echo, wrong, href: location.href})]);
</script>
<script type="application/json" id="ids">IDS</script>
</body></html>)html";

// WebKit's web process among the children of this process.
pid_t WebProcess() {
  for (const auto& process : testsupport::Processes()) {
    if (process.name == "WebKitWebProces" && process.parent == getpid() && !testsupport::Ended(process)) {
      return process.pid;
    }
  }
  return -1;
}

class Probe {
 public:
  // The first load crashes the page's web process: the window loads the
  // page again.
  int Loaded() {
    std::lock_guard lock(mu);
    if (++loads == 1) {
      pid_t web = WebProcess();
      EXPECT_GT(web, 0) << "no web process found";
      if (web > 0) kill(web, SIGKILL);
    }
    return loads;
  }
  std::string Echo(std::string text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  }
  // Keeps the page's report and closes the window from the call's task.
  errors::Result<void> Report(std::string report) {
    {
      std::lock_guard lock(mu);
      this->report = std::move(report);
    }
    return InvokeOnMainThread([] { gtk_main_quit(); });
  }

  std::mutex mu;  // guards loads and report
  int loads = 0;
  std::string report;
};

TEST(Window, ThePageCallsAndCannotLeaveItsOrigin) {
  auto probe = std::make_shared<Probe>();
  auto registry = std::make_shared<bindings::Registry>(kModule);
  auto echo = registry->Bind(probe, "probe", "Probe", "Echo", &Probe::Echo);
  auto report = registry->Bind(probe, "probe", "Probe", "Report", &Probe::Report);
  auto loaded = registry->Bind(probe, "probe", "Probe", "Loaded", &Probe::Loaded);
  ASSERT_TRUE(echo && report && loaded);

  std::string page = kPage;
  page.replace(page.find("IDS"), 3,
               nlohmann::json{{"echo", *echo}, {"report", *report}, {"loaded", *loaded}}.dump());
  static std::string page_bytes;
  page_bytes = page;
  static const pageassets::Files files(
      {pageassets::File{"index.html", "text/html; charset=utf-8", page_bytes}});

  std::mutex mu;  // guards opened
  std::vector<std::string> opened;
  RunHooks hooks;
  hooks.browser = Browser{[&](const std::string& url) -> errors::Result<void> {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return errors::Ok();
  }};
  // Pictures of the page while it runs, as the run command asks for them.
  const std::filesystem::path picture =
      std::filesystem::temp_directory_path() / ("qv-window-test-" + std::to_string(getpid()) + ".png");
  hooks.picture = picture.string();
  hooks.picture_interval = std::chrono::milliseconds(500);
  ApplicationOptions app{"Quorvantide", "test", registry, FileServer(files)};
  WindowOptions window{"quorvantide-shell", "Quorvantide", 800, 600, 400, 300, false, "/"};

  std::mutex log_mu;  // guards lines
  std::vector<std::string> lines;
  logging::Sink previous = logging::testing::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  });
  // A page that never reports must not hang the test.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  auto ran = webshell::Run(app, window, hooks);
  logging::testing::SetSink(previous);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(ApplicationExists());

  // WebKit's processes ended with the window: none is left to end.
  EndedChildren left = EndOwnChildren(std::chrono::milliseconds(0));
  EXPECT_TRUE(left.ended.empty() && left.killed.empty()) << "a helper process outlived the window";

  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("the page's web process ended (crashed); reloading the page") !=
                                     std::string::npos;
                            }),
              1)
        << "one crash, one reload";
  }
  {
    std::lock_guard lock(probe->mu);
    EXPECT_EQ(probe->loads, 2);
  }
  {
    std::ifstream png(picture, std::ios::binary);
    std::string magic(8, '\0');
    png.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << "no picture of the page at " << picture;
    EXPECT_FALSE(std::filesystem::exists(picture.string() + ".partial"));
  }
  std::filesystem::remove(picture);

  nlohmann::json seen;
  {
    std::lock_guard lock(probe->mu);
    ASSERT_FALSE(probe->report.empty()) << "the page never reported";
    seen = nlohmann::json::parse(probe->report);
  }
  EXPECT_EQ(seen["echo"]["status"], 200);
  EXPECT_EQ(seen["echo"]["body"]["result"], "abab");
  EXPECT_EQ(seen["wrong"]["status"], 400);
  EXPECT_EQ(seen["href"], "quorvantide://app/") << "the page stayed on its origin";
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, std::vector<std::string>{"https://outside.example/notes"});
}

}  // namespace
}  // namespace webshell
