// The window module of a test machine's build: the program's window with
// its own releases on the test machine's release server, proven with the
// test machine's channel key (built in, where the program's module has the
// production key). A test-only program; it reads its machine from the
// environment:
//   QUORVANTIDE_TESTMACHINE_RELEASES  the release server's base URL
//   QUORVANTIDE_TESTMACHINE_ELEMENTS  where the window keeps the boxes of
//                                     the page's elements that match...
//   QUORVANTIDE_TESTMACHINE_SELECT    ...these selectors, one a line
// (webshell::RunHooks), for a test that works the window with real input
// events. The release server's certificate authority is the system's.
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/builtin.h"
#include "module_entry.h"
#include "testmachinechannel/channel_key.h"
#include "webshell/window.h"
#include "window_module.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void UseTestMachine(webshell::RunHooks& hooks, quorvantide::ConstructionOptions& construction) {
  hooks.element_rects = Env("QUORVANTIDE_TESTMACHINE_ELEMENTS");
  std::istringstream selectors(Env("QUORVANTIDE_TESTMACHINE_SELECT"));
  for (std::string line; std::getline(selectors, line);) {
    if (!line.empty()) hooks.element_selectors.push_back(line);
  }
  quorvantide::ConstructionOptions::SelfUpdateReleases releases;
  releases.baseURL = Env("QUORVANTIDE_TESTMACHINE_RELEASES");
  if (auto keys = gui::quorvantideCatalogTrustAnchorsFrom(testmachinechannel::kPublicKeyPEM)) {
    releases.keys.insert(keys->begin(), keys->end());
  }
  construction.selfUpdateReleases = std::move(releases);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvantide_run_window(
    const char* app_id, int argc, char** argv, char* error_text, std::size_t capacity) {
  (void)argc;
  (void)argv;
  return quorvantide::runWindowModule(app_id, error_text, capacity, UseTestMachine);
}
