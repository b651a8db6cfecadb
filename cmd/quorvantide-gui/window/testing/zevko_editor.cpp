// The Zevko editor on a test machine ("Zevko.exe" in the Zevko packages of
// a machine that carries it): a window titled as the program looks for the
// editor ("Zevko Editor"), naming the installed version from the
// package's node.json beside it, so that opening Zevko from the window shows
// the user something. Where QUORVANTIDE_TESTMACHINE_CONSOLE names a file
// (the console's FIFO of the run that started the machine), it also says there
// that it started. It runs until its window is closed or its display ends.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string InstalledVersion() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "unknown";
  std::ifstream in(self.parent_path() / "node.json");
  const auto record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!record.is_object() || !record.contains("nodeVersion") || !record["nodeVersion"].is_string()) return "unknown";
  return record["nodeVersion"].get<std::string>();
}

void Say(const std::string& line) {
  const char* console = std::getenv("QUORVANTIDE_TESTMACHINE_CONSOLE");
  if (console == nullptr || *console == '\0') return;
  // The console is a FIFO its run reads; with no reader (the run ended)
  // the open fails at once rather than waiting for one.
  const int out = ::open(console, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) return;
  const std::string text = line + "\n";
  (void)!::write(out, text.data(), text.size());
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    Say("run: zevko editor: no display to open on");
    return 1;
  }
  const std::string version = InstalledVersion();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zevko Editor");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
  const std::string text = "Zevko Editor " + version + "\n\nThe test machine's stand-in of the editor.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  Say("run: zevko editor: started, Zevko " + version + " (process " + std::to_string(::getpid()) + ")");
  gtk_main();
  return 0;
}
