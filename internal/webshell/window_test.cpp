// The real window (GTK and WebKit, run under Xvfb): a fixture page calls a
// bound method, tries to leave its origin and reports where it is. Run by
// CTest through xvfb-run.
#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/file_server.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace webshell {
namespace {

constexpr const char* kModule = "example.org/q";

// The page: a bound call with arguments, a navigation to an outside web
// address (handed to the browser), one to a file (refused), then its report.
constexpr const char* kPage = R"html(<!doctype html>
<html><body><p id="state">starting</p>
<script type="module">
const ids = JSON.parse(document.getElementById('ids').textContent);
async function call(id, args) {
  const r = await fetch('/__bridge/call', {method: 'POST', body: JSON.stringify({id, args})});
  return {status: r.status, body: await r.json()};
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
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

class Probe {
 public:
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

  std::mutex mu;  // guards report
  std::string report;
};

TEST(Window, ThePageCallsAndCannotLeaveItsOrigin) {
  auto probe = std::make_shared<Probe>();
  auto registry = std::make_shared<bindings::Registry>(kModule);
  auto echo = registry->Bind(probe, "probe", "Probe", "Echo", &Probe::Echo);
  auto report = registry->Bind(probe, "probe", "Probe", "Report", &Probe::Report);
  ASSERT_TRUE(echo && report);

  std::string page = kPage;
  page.replace(page.find("IDS"), 3,
               nlohmann::json{{"echo", *echo}, {"report", *report}}.dump());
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
  ApplicationOptions app{"Quorvantide", "test", registry, FileServer(files)};
  WindowOptions window{"quorvantide-shell", "Quorvantide", 800, 600, 400, 300, false, "/"};

  auto ran = webshell::Run(app, window, hooks);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(ApplicationExists());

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
