// The window module of a test machine's build: the program's window with
// its own releases on the test machine's release server, proven with the
// test machine's channel key (built in, where the program's module has the
// production key). A test-only program; it reads its machine from the
// environment:
//   QUORVANTIDE_TESTMACHINE_SETTINGS  the machine's settings file
//                                     (testmachine_settings.h): Zevko's
//                                     releases, the apps' signer, the
//                                     catalog host, the program's channel
//   QUORVANTIDE_TESTMACHINE_RELEASES  the program channel's base URL, where
//                                     the settings name none
//   QUORVANTIDE_TESTMACHINE_ELEMENTS  where the window keeps the boxes of
//                                     the page's elements that match...
//   QUORVANTIDE_TESTMACHINE_SELECT    ...these selectors, one a line
//   QUORVANTIDE_TESTMACHINE_PICTURE   where a picture of the window is
//                                     kept, refreshed (a window on a
//                                     virtual display); the updater passes
//                                     it on to the release it starts, as it
//                                     passes every variable of this machine
// (webshell::RunHooks), for a test that works the window with real input
// events, and
//   QUORVANTIDE_PKEXEC                the machine's stand-in of the
//                                     elevation prompt, which the hand-over
//                                     to the updater asks in place of
//                                     pkexec (the program's own module
//                                     never reads it). Without a certificate authority in the settings, the program
// channel's is the system's.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>

#include "buildinfo/buildinfo.h"
#include "config/builtin.h"
#include "logging/logging.h"
#include "module_entry.h"
#include "platform/testing/machinevariables.h"
#include "testmachine_settings.h"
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
  if (const std::string picture = Env("QUORVANTIDE_TESTMACHINE_PICTURE"); !picture.empty()) hooks.picture = picture;
  std::istringstream selectors(Env("QUORVANTIDE_TESTMACHINE_SELECT"));
  for (std::string line; std::getline(selectors, line);) {
    if (!line.empty()) hooks.element_selectors.push_back(line);
  }
  if (const std::string settings = Env(testmachinebuild::kTestMachineSettingsVariable); !settings.empty()) {
    // A window without its machine's settings still opens: on the built-in
    // servers, as the failing rows then say.
    if (auto read = testmachinebuild::ReadTestMachineSettings(settings, construction); !read) {
      logging::Println("quorvantide: test machine: " + read.error().Message());
    }
  }
  auto releases = construction.selfUpdateReleases.value_or(quorvantide::ConstructionOptions::SelfUpdateReleases{});
  if (releases.baseURL.empty()) releases.baseURL = Env("QUORVANTIDE_TESTMACHINE_RELEASES");
  releases.elevationPrompt = platform::testing::PromptStandIn();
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

// The version this build says it is (its version slot as the file holds
// it), for the test of a release rewritten to another version: at most
// capacity - 1 bytes and a zero byte; gives the version's length.
extern "C" __attribute__((visibility("default"))) std::size_t quorvantide_testmachine_version(char* out,
                                                                                             std::size_t capacity) {
  const std::string version(buildinfo::Version);
  if (capacity == 0) return version.size();
  const std::size_t n = std::min(version.size(), capacity - 1);
  version.copy(out, n);
  out[n] = '\0';
  return version.size();
}
