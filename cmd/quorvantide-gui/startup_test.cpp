/*
 * Runs gui::Run in-process against a fake platform and checks the exit status, standard output,
 * log lines and which program was started. Start builds the fake, points the log sink at its own
 * record for one call and then puts the earlier sink back. The table test sends its command lines
 * through Start, as does the window failure test; the identity test sets up a platform of its own
 * because it needs a different failure.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "logging/logging.h"
#include "logging/testing/sink_seam.h"

namespace {

// What one start left behind. status begins at -1, which Run does not return, so a record that was
// never filled in cannot pass for a result.
struct StartRun {
  int status = -1;
  std::string out;
  std::vector<std::string> lines;
  bool window_opened = false;
  std::vector<std::string> handed;  // the arguments the app-modes program got
};

// With path_resolves false the own path fails with "no such file". With window_fails true the
// window still counts as opened, because window_opened is set before the error is returned: it
// records the attempt.
StartRun Start(const std::vector<std::string>& args, bool path_resolves = true,
          bool window_fails = false) {
  StartRun run;
  std::ostringstream out;
  gui::StartupPlatform p;
  p.setAppUserModelID = [](std::string_view) { return errors::Ok(); };
  p.resolveExecutablePath = [path_resolves]() -> errors::Result<std::string> {
    if (!path_resolves) return errors::New("no such file");
    return std::string("/opt/Ostrevale/Quorvantide/quorvantide.exe");
  };
  p.runWindow = [&](const std::vector<std::string>&) -> errors::Result<void> {
    run.window_opened = true;
    if (window_fails) return errors::New("shell: no display");
    return errors::Ok();
  };
  // Fails as the exec does when the program is absent, since a hand-over that worked would not
  // return. The arguments are stored first so that a case can compare them.
  p.runAppModes = [&](const std::vector<std::string>& a) -> errors::Result<void> {
    run.handed = a;
    return errors::New("quorvantide: start app modes /opt/libexec/quorvantide-app-modes: No such file or directory");
  };
  p.writeStdout = [&](std::string_view t) { out << t; };
  // The sink writes into run, a local, so the earlier sink must be back in place before this
  // function returns. Keep early returns out of the stretch in between.
  auto previous = logging::testing::SetSink([&](std::string_view l) { run.lines.emplace_back(l); });
  run.status = gui::Run(args, p);
  logging::testing::SetSink(previous);
  run.out = out.str();
  return run;
}

TEST(Startup, CommandLines) {
  const std::string uninstall = "quorvantide: privileged Zevko uninstall failed: ";
  const std::string install = "quorvantide: privileged Zevko installation failed: ";
  const std::string handed =
      "quorvantide: start app modes /opt/libexec/quorvantide-app-modes: No such file or directory";
  // One command line and what must come of it: args and path_resolves are the input, the fields
  // after them the expected results. line is compared whole, prefix included.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool path_resolves;
    int status;
    std::string out;
    std::string line;  // empty: no line
    bool window;
  };
  // Near misses mark the borders between the modes: "__privileged-" is taken and refused with
  // status 1, while "__privileged" without the hyphen opens the window with status 0. The two
  // well-formed Zevko commands stop at the root check whoever runs the tests, because Run passes
  // them -1 as the user id.
  const Case cases[] = {
      {"flavour", {"--build-flavor"}, true, 0, "production\n", "", false},
      {"flavour without own path", {"--build-flavor"}, false, 0, "production\n", "", false},
      {"flavour with more arguments opens the window", {"--build-flavor", "x"}, true, 0, "", "", true},
      {"no arguments", {}, true, 0, "", "", true},
      {"uninstall alone", {"__privileged-uninstall-zevko-v1"}, true, 1, "",
       uninstall + "quorvantide: privileged Zevko uninstall requires root", false},
      {"uninstall with an option", {"__privileged-uninstall-zevko-v1", "--quiet"}, true, 1, "",
       uninstall + "quorvantide: privileged Zevko uninstall accepts no options", false},
      {"install alone", {"__privileged-install-zevko-v1"}, true, 1, "",
       install + "quorvantide: privileged Zevko installation requires root", false},
      {"install with more", {"__privileged-install-zevko-v1", "x"}, true, 1, "",
       install + "quorvantide: unrecognized privileged command", false},
      {"unknown privileged", {"__privileged-frobnicate"}, true, 1, "",
       install + "quorvantide: unrecognized privileged command", false},
      {"bare prefix", {"__privileged-"}, true, 1, "",
       install + "quorvantide: unrecognized privileged command", false},
      {"app removal handed over", {"__privileged-uninstall-app-v1", "saxel"}, true, 1, "", handed, false},
      {"app install handed over", {"__privileged-install-app-v1", "saxel", "1.2.3", "sha256:00"}, true, 1, "",
       handed, false},
      {"app mode in capitals is not one", {"__privileged-UNINSTALL-app-v1", "saxel"}, true, 1, "",
       install + "quorvantide: unrecognized privileged command", false},
      {"an app mode word with more", {"__privileged-uninstall-app-v1x"}, true, 1, "",
       install + "quorvantide: unrecognized privileged command", false},
      {"prefix without its hyphen", {"__privileged"}, true, 0, "", "", true},
      {"other letter case", {"__PRIVILEGED-install-zevko-v1"}, true, 0, "", "", true},
      {"privileged without own path", {"__privileged-install-zevko-v1"}, false, 1, "",
       "quorvantide: resolve privileged executable path: no such file", false},
      {"window without own path", {"anything"}, false, 0, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRun run = Start(c.args, c.path_resolves);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.window_opened, c.window);
    // Holds in both directions: a case that expects the hand-over's line must have handed
    // arguments over, and any other case must not have.
    EXPECT_EQ(run.handed.empty(), c.line != handed);
    if (!run.handed.empty()) {
      // The app-modes program must get the mode word and its operands unchanged, so the whole list
      // is compared.
      EXPECT_EQ(run.handed, c.args);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(run.lines.empty());
    } else {
      // An assertion, not an expectation, because the next line reads the first element and an
      // empty list has none.
      ASSERT_EQ(run.lines.size(), 1u);
      EXPECT_EQ(run.lines[0], c.line);
    }
  }
}

TEST(Startup, WindowFailureIsLoggedAsItsOwnLineAndExitsOne) {
  StartRun run = Start({}, true, /*window_fails=*/true);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  // The window's error is logged as it came, without the "quorvantide: " text that Run puts before
  // its other messages.
  EXPECT_EQ(run.lines[0], "shell: no display");
}

// A failed identity must cost one log line and nothing else: the flag is still answered and the
// status is still 0. runAppModes is left empty here, which holds only as long as this command line
// returns before the app modes; calling an empty std::function throws.
TEST(Startup, FailedApplicationIdentityIsLoggedAndIgnored) {
  std::ostringstream out;
  std::vector<std::string> lines;
  gui::StartupPlatform p;
  p.setAppUserModelID = [](std::string_view id) -> errors::Result<void> {
    EXPECT_EQ(id, "Ostrevale.Quorvantide");
    return errors::New("load shell: denied");
  };
  p.resolveExecutablePath = []() -> errors::Result<std::string> { return std::string("/x"); };
  p.runWindow = [](const std::vector<std::string>&) { return errors::Ok(); };
  p.writeStdout = [&](std::string_view t) { out << t; };
  auto previous = logging::testing::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // An expectation rather than an assertion, so that a wrong status does not skip putting the sink
  // back while it still refers to lines.
  EXPECT_EQ(gui::Run({"--build-flavor"}, p), 0);
  logging::testing::SetSink(previous);
  EXPECT_EQ(out.str(), "production\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quorvantide: app user model id not set: load shell: denied");
}

}  // namespace
