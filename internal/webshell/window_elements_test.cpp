// The element-box diagnostic of the real window (run under Xvfb): the boxes
// it writes are where the page shows its elements on the screen, so a real
// pointer click (xdotool, through the X server) at a reported box reaches
// that element; hidden elements are left out, a selector the page cannot
// parse does not spoil the others, and the page's own script objects stay
// out of the diagnostic's reach.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/file_server.h"
#include "webshell/shell.h"
#include "webshell/window.h"

namespace webshell {
namespace {

constexpr const char* kModule = "example.org/q";
// Where the window is moved to (a virtual display has no window manager to
// place it elsewhere).
constexpr int kLeft = 137;
constexpr int kTop = 71;

// Two buttons at known places (the first shown once it listens), a hidden
// paragraph, and a page whose own querySelectorAll would hide every element
// from a reader in its world.
constexpr const char* kPage = R"html(<!doctype html>
<html><body style="margin:0">
<button id="go" style="display:none;position:absolute;left:100px;top:50px;width:80px;height:30px">Go
  now</button>
<button id="off" disabled style="position:absolute;left:300px;top:50px;width:60px;height:20px">Off</button>
<p class="hidden" style="display:none">hidden</p>
<script type="module">
const ids = JSON.parse(document.getElementById('ids').textContent);
Document.prototype.querySelectorAll = () => [];
document.getElementById('go').addEventListener('click', () => {
  fetch('/__bridge/call', {method: 'POST', body: JSON.stringify({id: ids.clicked, args: ['go']})});
});
document.getElementById('go').style.display = 'block';
</script>
<script type="application/json" id="ids">IDS</script>
</body></html>)html";

class Probe {
 public:
  void Clicked(std::string id) {
    std::lock_guard lock(mu);
    clicks.push_back(std::move(id));
  }
  std::vector<std::string> Clicks() {
    std::lock_guard lock(mu);
    return clicks;
  }

 private:
  std::mutex mu;  // guards clicks
  std::vector<std::string> clicks;
};

nlohmann::json ReadRecord(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return nlohmann::json::parse(text, nullptr, false);
}

// What the main loop's driver saw.
struct Drive {
  std::filesystem::path record_path;
  std::shared_ptr<Probe> probe;
  std::chrono::steady_clock::time_point deadline;
  bool moved = false;
  nlohmann::json first;  // the first record that showed the button
  nlohmann::json last;
  std::thread click;
  int click_status = -1;
};

TEST(WindowElements, BoxesAreWhereTheClicksLand) {
  auto probe = std::make_shared<Probe>();
  auto registry = std::make_shared<bindings::Registry>(kModule);
  auto clicked = registry->Bind(probe, "probe", "Probe", "Clicked", &Probe::Clicked);
  ASSERT_TRUE(clicked);
  std::string page = kPage;
  page.replace(page.find("IDS"), 3, nlohmann::json{{"clicked", *clicked}}.dump());
  static std::string page_bytes;
  page_bytes = page;
  static const pageassets::Files files({pageassets::File{"index.html", "text/html; charset=utf-8", page_bytes}});

  Drive drive;
  drive.probe = probe;
  drive.record_path =
      std::filesystem::temp_directory_path() / ("qv-window-elements-" + std::to_string(getpid()) + ".json");
  std::filesystem::remove(drive.record_path);
  drive.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  RunHooks hooks;
  hooks.element_rects = drive.record_path.string();
  hooks.element_selectors = {"#go", "button", ".hidden", "[[not a selector"};
  hooks.element_interval = std::chrono::milliseconds(100);

  // Moves the window off the screen's corner, so that the view's origin
  // counts; clicks the button's centre once a record shows it there, then
  // waits for the page to tell the click and for a record that shows the
  // button focused.
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* d = static_cast<Drive*>(data);
    if (std::chrono::steady_clock::now() > d->deadline) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    if (!d->moved) {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) gtk_window_move(GTK_WINDOW(w->data), kLeft, kTop);
      g_list_free(windows);
      d->moved = true;
    }
    if (!std::filesystem::exists(d->record_path)) return G_SOURCE_CONTINUE;
    nlohmann::json record = ReadRecord(d->record_path);
    if (record.is_discarded()) return G_SOURCE_CONTINUE;
    d->last = record;
    const nlohmann::json& go = record["elements"]["#go"];
    if (!go.is_array() || go.empty() || record["view"]["x"] != kLeft || record["view"]["y"] != kTop) {
      return G_SOURCE_CONTINUE;
    }
    if (d->first.is_null()) {
      d->first = record;
      const int x = go[0]["x"].get<int>() + go[0]["width"].get<int>() / 2;
      const int y = go[0]["y"].get<int>() + go[0]["height"].get<int>() / 2;
      d->click = std::thread([d, x, y] {
        const std::string command = std::string(QV_XDOTOOL) + " mousemove --sync " + std::to_string(x) + " " +
                                    std::to_string(y) + " click 1";
        d->click_status = std::system(command.c_str());
      });
      return G_SOURCE_CONTINUE;
    }
    if (!d->probe->Clicks().empty() && go[0]["focused"] == true) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &drive);

  ApplicationOptions app{"Quorvantide", "test", registry, FileServer(files)};
  WindowOptions window{"quorvantide-shell", "Quorvantide", 800, 600, 400, 300, false, "/"};
  auto ran = webshell::Run(app, window, hooks);
  if (drive.click.joinable()) drive.click.join();
  ASSERT_TRUE(ran) << ran.error().Message();
  std::filesystem::remove(drive.record_path);
  EXPECT_FALSE(std::filesystem::exists(drive.record_path.string() + ".partial"));

  ASSERT_FALSE(drive.first.is_null()) << "no record showed the button; last record: " << drive.last.dump();
  EXPECT_EQ(drive.click_status, 0) << "xdotool failed";
  EXPECT_EQ(probe->Clicks(), std::vector<std::string>{"go"}) << "the click at the reported box missed the button";
  EXPECT_EQ(drive.last["elements"]["#go"][0]["focused"], true) << drive.last.dump();

  const nlohmann::json& first = drive.first;
  EXPECT_GE(first["sequence"].get<int>(), 1);
  const nlohmann::json& view = first["view"];
  EXPECT_EQ(view["width"], 800);
  EXPECT_EQ(view["height"], 600);
  const nlohmann::json& go = first["elements"]["#go"][0];
  EXPECT_EQ(go["x"], kLeft + 100);
  EXPECT_EQ(go["y"], kTop + 50);
  EXPECT_EQ(go["width"], 80);
  EXPECT_EQ(go["height"], 30);
  EXPECT_EQ(go["text"], "Go now");
  EXPECT_EQ(go["disabled"], false);
  const nlohmann::json& buttons = first["elements"]["button"];
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[1]["text"], "Off");
  EXPECT_EQ(buttons[1]["disabled"], true);
  EXPECT_EQ(buttons[1]["x"], kLeft + 300);
  EXPECT_EQ(first["elements"][".hidden"], nlohmann::json::array());
  EXPECT_TRUE(first["elements"]["[[not a selector"].is_null());
}

}  // namespace
}  // namespace webshell
