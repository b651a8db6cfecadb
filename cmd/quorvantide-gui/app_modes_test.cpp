// The desktop apps' command-line modes run in-process: the order of the
// helper's steps, its exit codes and log lines, and the install mode's
// three checks.
#include "app_modes.h"

#include <gtest/gtest.h>

#include "appuninstall/errors.h"
#include "appuninstall/helperexecutable.h"
#include "appuninstall/testing/hostilehelperargs.h"
#include "logging/logging.h"
#include "logging/testing/sink_seam.h"

namespace gui {
namespace {

// Has the form of a real pin, the "sha256:" prefix and 64 hex digits (71 characters), so an
// install case that uses it gets past the pin check and is stopped by a later one.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// What one run leaves behind. The status starts at -1, which no case expects, so a status that was
// never set cannot pass as a result.
struct ModesRun {
  int status = -1;
  std::vector<std::string> lines;
  int elevationAsked = 0;
  int lookups = 0;
  std::vector<std::string> checked;
  std::vector<appuninstall::Request> removals;
};

// The defaults describe a machine on which nothing goes wrong, so a case that gives {} can fail
// only because of its arguments.
struct Machine {
  bool elevated = true;
  std::optional<errors::Error> checkFails;
  std::optional<errors::Error> removalFails;
};

// Lets a case name its failures in one line; {} for either error means that this step succeeds.
Machine With(bool elevated, std::optional<errors::Error> checkFails, std::optional<errors::Error> removalFails) {
  return Machine{elevated, std::move(checkFails), std::move(removalFails)};
}

ModesRun RunModes(const std::vector<std::string>& args, const Machine& machine) {
  ModesRun run;
  AppModesPlatform p{
      .processElevated = [&] { ++run.elevationAsked; return machine.elevated; },
      .executable = []() -> errors::Result<std::string> {
        // HelperStepsInOrder compares the checked path with this one, which proves that the helper
        // checks the path it got from this hook and no other.
        return std::string("/opt/Ostrevale/Quorvantide/bin/quorvantide");
      },
      .checkExecutable = [&](std::string_view exe) -> errors::Result<void> {
        run.checked.emplace_back(exe);
        // The path is recorded before the failure is returned, so a refused executable still
        // counts as one check: that case expects 1 lookup, 1 check and 0 removals.
        if (machine.checkFails) return *machine.checkFails;
        return errors::Ok();
      },
      .removal = [&](const context::Context& ctx, const appdescriptor::Descriptor&,
                     const appuninstall::Request& request) -> errors::Result<void> {
        // The helper has to bound the removal in time. A missing deadline marks the test as failed
        // but lets the run go on, so the other expectations still report.
        EXPECT_TRUE(ctx.Deadline().has_value());
        run.removals.push_back(request);
        if (machine.removalFails) return *machine.removalFails;
        return errors::Ok();
      },
      .lookup = [&](std::string_view id) {
        // Counts the call, then asks the program's own lookup, so the ids in the cases are judged
        // as the helper judges them.
        ++run.lookups;
        return installableAppForHelper(id);
      },
  };
  // The sink writes into the local run, so the previous one must be put back before this function
  // returns; otherwise later log lines would go to a dead object.
  auto previous = logging::testing::SetSink([&](std::string_view l) { run.lines.emplace_back(l); });
  run.status = RunAppModes(args, p);
  logging::testing::SetSink(previous);
  return run;
}

// What the modes log before an error's message. The cases append the whole message, so a changed
// wording at either level shows up.
const std::string kRemovalFailed = "quorvantide: privileged app removal failed: ";
const std::string kInstallFailed = "quorvantide: privileged app installation failed: ";

TEST(AppModes, HelperStepsInOrder) {
  const std::string backups = "2f7372762f6261636b757073";  // "/srv/backups"
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Machine machine;
    int status;
    // Empty when only the number of lines is checked, as in the last two cases, where the exit
    // code is what matters.
    std::string line;
    // The three counts show how far the helper got: 0, 0, 0 stops at the elevation check, 1, 0, 0
    // at the arguments, 1, 1, 0 at the executable, and 1, 1, 1 reaches the removal.
    int lookups;
    std::size_t checks;
    std::size_t removals;
  };
  // The exit codes follow the errors wrapped with %w: 91 for a refused purge, 1223 for a
  // cancellation, 1 for other failures. When both sentinels are wrapped, 91 wins even though the
  // cancellation comes first. The partial case adds ErrCanceled with %v, which keeps its text but
  // not its identity, so it ends with 1 and not 1223.
  const Case cases[] = {
      {"not elevated: arguments not even read", {"__privileged-uninstall-app-v1", "Saxel", "x"}, With(false, {}, {}),
       1, kRemovalFailed + "quorvantide: privileged app removal requires administrator rights", 0, 0, 0},
      {"refused arguments before the executable check", {"__privileged-uninstall-app-v1", "saxel", "PURGE"}, {}, 1,
       kRemovalFailed + "quorvantide: privileged app removal refused: appuninstall: the helper accepts only an app "
                        "id, then purge and one protected location per key",
       1, 0, 0},
      {"an executable that may not be elevated",
       {"__privileged-uninstall-app-v1", "saxel"},
       With(true, errors::Errorf("%w: \"/home/user/q\" is not inside \"/opt/Ostrevale/Quorvantide\"",
                                     appuninstall::ErrUnsafeExecutable), {}),
       1,
       kRemovalFailed + "appuninstall: the executable may not be elevated: \"/home/user/q\" is not inside "
                        "\"/opt/Ostrevale/Quorvantide\"",
       1, 1, 0},
      {"removed", {"__privileged-uninstall-app-v1", "saxel"}, {}, 0, "quorvantide: removed Saxel (purge false)", 1, 1,
       1},
      {"removed with purge", {"__privileged-uninstall-app-v1", "saxel", "purge", backups}, {}, 0,
       "quorvantide: removed Saxel (purge true)", 1, 1, 1},
      {"purge refused",
       {"__privileged-uninstall-app-v1", "saxel", "purge", backups},
       With(true, {}, errors::Errorf("%w: a protected location cannot be resolved", appuninstall::ErrPurgeProtected)),
       91, kRemovalFailed + "escalate: purge refused: a data folder overlaps a protected location: a protected location "
                            "cannot be resolved",
       1, 1, 1},
      {"canceled", {"__privileged-uninstall-app-v1", "saxel"}, With(true, {}, appuninstall::ErrCanceled), 1223,
       kRemovalFailed + "appuninstall: administrator authorization was canceled", 1, 1, 1},
      {"purge refused and canceled: the refusal wins",
       {"__privileged-uninstall-app-v1", "saxel"},
       With(true, {}, errors::Errorf("%w: %w", appuninstall::ErrCanceled, appuninstall::ErrPurgeProtected)), 91, "",
       1, 1, 1},
      {"partial",
       {"__privileged-uninstall-app-v1", "saxel"},
       With(true, {}, errors::Errorf("%w: %w: %v", appuninstall::ErrRemoveFailed, appuninstall::ErrPartialRemoval,
                                       appuninstall::ErrCanceled)),
       1, "", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunModes(c.args, c.machine);
    EXPECT_EQ(run.status, c.status);
    // Asked exactly once in each case, also when the answer is no and the run ends there.
    EXPECT_EQ(run.elevationAsked, 1);
    EXPECT_EQ(run.lookups, c.lookups);
    EXPECT_EQ(run.checked.size(), c.checks);
    EXPECT_EQ(run.removals.size(), c.removals);
    // Success and failure both log exactly one line. This must be an ASSERT, because the next
    // check reads lines[0].
    ASSERT_EQ(run.lines.size(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(run.lines[0], c.line);
    }
    // Runs that stop before the executable check have no path to compare.
    if (!run.checked.empty()) {
      EXPECT_EQ(run.checked[0], "/opt/Ostrevale/Quorvantide/bin/quorvantide");
    }
  }
}

// Feeds the shared list of bad argument lists to the uninstall mode on a machine where all else
// would succeed, so a refusal can come only from the arguments.
TEST(AppModes, HostileHelperArgumentsAreRefusedBeforeAnythingRuns) {
  for (const auto& c : appuninstall::testing::HostileHelperArgs()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"__privileged-uninstall-app-v1"};
    // The list holds only what follows the mode's name, so the name is put in front here.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunModes(args, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.checked.empty());
    EXPECT_TRUE(run.removals.empty());
    ASSERT_EQ(run.lines.size(), 1u);
    const std::string refused = kRemovalFailed + "quorvantide: privileged app removal refused: ";
    EXPECT_TRUE(run.lines[0].starts_with(refused)) << run.lines[0];
    // Without a message in the list, only the refusal prefix is required.
    if (!c.message.empty()) {
      EXPECT_EQ(run.lines[0], refused + c.message);
    }
  }
}

// Shows the order through the message that comes out: a wrong count is reported first, then a bad
// version, and only a well-formed pin gets as far as the root check. The count leaves out the
// mode's name, so "saxel" and "1.2.3" are two arguments.
TEST(AppModes, InstallModeChecksCountThenPinThenRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"two arguments", {"__privileged-install-app-v1", "saxel", "1.2.3"},
       kInstallFailed + "quorvantide: privileged app installation accepts exactly an app id, a version, and a digest"},
      {"four arguments", {"__privileged-install-app-v1", "saxel", "1.2.3", kDigest, "x"},
       kInstallFailed + "quorvantide: privileged app installation accepts exactly an app id, a version, and a digest"},
      {"not a release version", {"__privileged-install-app-v1", "saxel", "v1.2.3", kDigest},
       kInstallFailed + "quorvantide: privileged app installation refused: zevkoinstall: pinned version \"v1.2.3\" is "
                        "not a release version"},
      {"unknown app with a good pin", {"__privileged-install-app-v1", "quillon", "1.2.3", kDigest},
       kInstallFailed + "quorvantide: privileged app installation requires root"},
      {"a known app", {"__privileged-install-app-v1", "saxel", "1.2.3", kDigest},
       kInstallFailed + "quorvantide: privileged app installation requires root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunModes(c.args, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.elevationAsked, 0);
    // No app is looked up before the root check, so the unknown "quillon" gets the same answer as
    // "saxel".
    EXPECT_EQ(run.lookups, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], c.line);
  }
}

// The exit code comes from which sentinel an error wraps, not from its words. ErrReleaseChanged
// wrapped as "x: %w" still gives 90, while a plain "x" gives 1.
TEST(AppModes, ExitCodesByIdentity) {
  EXPECT_EQ(privilegedAppUninstallExitCode(std::nullopt), 0);
  EXPECT_EQ(privilegedAppUninstallExitCode(errors::New("escalate: purge refused: a data folder overlaps a protected "
                                                       "location")),
            1);  // the same text is not the sentinel
  EXPECT_EQ(privilegedAppInstallExitCode(errors::Errorf("x: %w", zevkoinstall::ErrReleaseChanged)), 90);
  EXPECT_EQ(privilegedAppInstallExitCode(errors::New("x")), 1);
}

}  // namespace
}  // namespace gui
