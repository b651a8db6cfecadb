// A maximised window on an X server with no window manager and no direct
// rendering (run under Xvfb on a 1600×1000 screen): nobody else maximises
// it, so it fills the screen itself, as the X server (xdotool) and the
// page's view both report; and with GL left to a software rasteriser, its
// view paints without accelerated compositing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "webshell/file_server.h"
#include "webshell/window.h"

namespace webshell {
namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html><body style="margin:0"><p id="here">here</p></body></html>)html";

// What the main loop's driver saw.
struct Drive {
  std::filesystem::path record_path;
  std::chrono::steady_clock::time_point deadline;
  nlohmann::json record;  // the first record of the page's elements
  std::string geometry;   // the X server's word on the window then
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
};

// The geometry of the window titled title as the X server has it, in
// xdotool's shell form without the window's id.
std::string Geometry(const std::string& title) {
  const std::string command =
      std::string(QV_XDOTOOL) + " search --onlyvisible --name '^" + title + "$' getwindowgeometry --shell";
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    ::pclose(pipe);
  }
  return out.substr(out.find('\n') + 1);
}

TEST(WindowOnABareXServer, FillsTheScreenMaximisedAndPaintsWithoutCompositing) {
  static const pageassets::Files files({pageassets::File{"index.html", "text/html; charset=utf-8", kPage}});
  Drive drive;
  drive.record_path =
      std::filesystem::temp_directory_path() / ("qv-window-size-" + std::to_string(getpid()) + ".json");
  std::filesystem::remove(drive.record_path);
  drive.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  RunHooks hooks;
  hooks.element_rects = drive.record_path.string();
  hooks.element_selectors = {"#here"};
  hooks.element_interval = std::chrono::milliseconds(100);

  // Once the page shows its paragraph, the window has its size: ask the X
  // server for it and close.
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* d = static_cast<Drive*>(data);
    if (std::chrono::steady_clock::now() > d->deadline) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    std::ifstream in(d->record_path);
    nlohmann::json record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (record.is_discarded() || !record["elements"]["#here"].is_array() || record["elements"]["#here"].empty()) {
      return G_SOURCE_CONTINUE;
    }
    d->record = record;
    d->geometry = Geometry("Quorvantide size test");
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (!GTK_IS_BIN(w->data)) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      if (child && WEBKIT_IS_WEB_VIEW(child)) {
        d->policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
      }
    }
    g_list_free(windows);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &drive);

  ApplicationOptions app{"Quorvantide", "test", std::make_shared<const bindings::Registry>("example.org/q"),
                         FileServer(files)};
  WindowOptions window{"quorvantide-shell", "Quorvantide size test", 800, 600, 400, 300, true, "/"};
  auto ran = webshell::Run(app, window, hooks);
  std::filesystem::remove(drive.record_path);
  ASSERT_TRUE(ran) << ran.error().Message();

  ASSERT_FALSE(drive.record.is_null()) << "the page never showed its paragraph";
  EXPECT_EQ(drive.geometry, "X=0\nY=0\nWIDTH=1600\nHEIGHT=1000\nSCREEN=0\n");
  EXPECT_EQ(drive.record["view"], nlohmann::json::parse(R"({"x": 0, "y": 0, "width": 1600, "height": 1000})"));
  EXPECT_EQ(drive.policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace
}  // namespace webshell
