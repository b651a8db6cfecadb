// The Zevko editor on a test machine ("Zevko.exe" in the Zevko packages of
// a machine that carries it): a window titled as the program looks for the
// editor ("Zevko Editor"), naming the installed version from the
// package's node.json beside it, so that opening Zevko from the window shows
// the user something. Where QUORVANTIDE_TESTMACHINE_CONSOLE names a file
// (the console's FIFO of the run that started the machine), it also says there
// that it started. It runs until its window is closed, its display ends,
// or its installed program is gone (Zevko removed), as a removal by
// Windows Installer closes the applications that hold its files.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "testmachineconsole/say.h"

namespace {

std::filesystem::path InstalledProgram() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

std::string InstalledVersion(const std::filesystem::path& self) {
  if (self.empty()) return "unknown";
  std::ifstream in(self.parent_path() / "node.json");
  const auto record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!record.is_object() || !record.contains("nodeVersion") || !record["nodeVersion"].is_string()) return "unknown";
  return record["nodeVersion"].get<std::string>();
}

void Say(const std::string& line) { testmachineconsole::Say(line); }

// An update exchanges the installed files in one step, so the program's
// name stays; only a removal leaves it empty.
gboolean EndOnceRemoved(gpointer program) {
  if (::access(static_cast<const std::string*>(program)->c_str(), F_OK) == 0 || errno != ENOENT) return G_SOURCE_CONTINUE;
  Say("run: zevko editor: ended, as Zevko was removed (process " + std::to_string(::getpid()) + ")");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    Say("run: zevko editor: no display to open on");
    return 1;
  }
  const auto program = InstalledProgram();
  const std::string version = InstalledVersion(program);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zevko Editor");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
  const std::string text = "Zevko Editor " + version + "\n\nThe test machine's stand-in of the editor.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  Say("run: zevko editor: started, Zevko " + version + " (process " + std::to_string(::getpid()) + ")");
  std::string watched = program.string();
  if (!watched.empty()) g_timeout_add_seconds(1, EndOnceRemoved, &watched);
  gtk_main();
  return 0;
}
