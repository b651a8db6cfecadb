// The window program that start-up hands over to: it takes the identity and
// the original arguments from its command line and runs the window module.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "window_module.h"

int main(int argc, char** argv) {
  std::string app_id;
  int first = 1;
  if (first < argc && std::string_view(argv[first]).starts_with(kAppIDOption)) {
    app_id = std::string(std::string_view(argv[first]).substr(kAppIDOption.size()));
    ++first;
  }
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  std::vector<char*> args = {argv[0]};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  char text[4096] = {0};
  int status = quorvantide_run_window(app_id.c_str(), static_cast<int>(args.size() - 1),
                                      args.data(), text, sizeof text);
  if (status != 0) logging::Println(text[0] != '\0' ? text : "window failed");
  // Closing the window ends the process at once: calls still running on
  // their own tasks are cut off, and no static destructor runs under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status != 0 ? 1 : 0);
}
