/*
 * Drives WindowsRunner through a scripted platform that records what it is asked. A table gives
 * one setup per road, runs Remove, and compares the result, the ordered platform calls and the
 * reported phases. The call order matters most, since it shows that a refused road stops before
 * anything is changed. Further tests cover the product check, the error VerifyAbsent hands out,
 * and the folder lookups of NewWindowsRunner.
 */
#include <gtest/gtest.h>

#include "platform/syserror.h"
#include "zevkoinstall/zevkoinstall.h"
#include "zevkouninstall/removal.h"

namespace zevkouninstall {
namespace {

constexpr std::string_view kCode = "{A1B2C3D4-0000-4000-8000-00000000000A}";
const std::filesystem::path kInstall = "C:\\Program Files\\Ostrevale\\Zevko";

// Wraps a process exit code in the typed error that the runner reads codes from, so a test can
// play a program that ended with that code.
errors::Error Exit(int code) { return errors::Typed(zevkoinstall::ExitError{code}, "exit"); }

// Scripted answers and the calls made, in order.
struct FakePlatform final : WindowsPlatform {
  // The defaults describe a machine with no installer running, no product and no traces, where
  // Remove stops after three questions. A road overrides just the answers that lead it elsewhere.
  errors::Result<bool> busy = false;
  errors::Result<std::vector<WindowsProduct>> products = std::vector<WindowsProduct>{};
  errors::Result<bool> remain = false;
  errors::Result<void> cleanup{};
  errors::Result<std::filesystem::path> msiexec = std::filesystem::path("/sys/msiexec.exe");
  errors::Result<void> run{};
  errors::Result<bool> absent = true;
  errors::Result<void> account{};
  std::vector<std::string> calls;
  std::vector<std::string> runArgs;

  errors::Result<void> CleanupFallback(const context::Context&) override {
    calls.push_back("CleanupFallback");
    return cleanup;
  }
  errors::Result<bool> InstallerBusy(const context::Context&) override {
    calls.push_back("InstallerBusy");
    return busy;
  }
  errors::Result<std::filesystem::path> MSIExecPath() override {
    calls.push_back("MSIExecPath");
    return msiexec;
  }
  errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context&,
                                                              std::string_view upgrade) override {
    // Checked on each call, so a search under another upgrade code fails the road even though the
    // scripted answer would be the same.
    EXPECT_EQ(upgrade, kZevkoUpgradeCode);
    calls.push_back("RelatedProducts");
    return products;
  }
  errors::Result<void> RemoveRetainedAccount(const context::Context&) override {
    calls.push_back("RemoveRetainedAccount");
    return account;
  }
  errors::Result<void> Run(const context::Context&, const std::filesystem::path& program,
                           const std::vector<std::string>& args) override {
    // The program path goes into the call list, so the expected calls also prove that the path
    // from MSIExecPath is the one started. The arguments are kept apart and compared separately.
    calls.push_back("Run " + program.string());
    runArgs = args;
    return run;
  }
  errors::Result<bool> TrustedArtifactsRemain(const context::Context&) override {
    calls.push_back("TrustedArtifactsRemain");
    return remain;
  }
  errors::Result<bool> VerifyAbsent(const context::Context&) override {
    calls.push_back("VerifyAbsent");
    return absent;
  }
};

// A product that passes ValidProduct as it stands. Tests spoil one field at a time, or pass
// another location, to show which field decides.
WindowsProduct Zevko(std::string location = kInstall.string()) {
  return {std::string(kCode), "Zevko", "Ostrevale", std::move(location), true};
}

// One row of the table: the answers to script, then the result, calls and phase expected from
// them.
struct Road {
  const char* name;
  std::function<void(FakePlatform&)> setup;
  NativeResult want;
  std::vector<std::string> calls;
  bool removing;  // the phase "removing" was reported
};

// Covers both ways of removing and the points where Remove gives up. Several rows expect the same
// empty result, so the call list is what tells them apart.
TEST(WindowsRunner, Roads) {
  auto fail = errors::New("failed");
  // In the row with two products, both would pass the product check alone, one having no location.
  // The count is therefore what stops that road, before MSIExecPath is asked for.
  std::vector<Road> roads = {
      {"installer busy: nothing", [](auto& p) { p.busy = true; }, {}, {"InstallerBusy"}, false},
      {"busy unknown: nothing", [&](auto& p) { p.busy = std::unexpected(fail); }, {}, {"InstallerBusy"}, false},
      {"discovery failed: nothing", [&](auto& p) { p.products = std::unexpected(fail); }, {},
       {"InstallerBusy", "RelatedProducts"}, false},
      {"no product, nothing left: nothing run", [](auto&) {}, {},
       {"InstallerBusy", "RelatedProducts", "TrustedArtifactsRemain"}, false},
      {"no product, unknown traces: nothing run", [&](auto& p) { p.remain = std::unexpected(fail); }, {},
       {"InstallerBusy", "RelatedProducts", "TrustedArtifactsRemain"}, false},
      {"no product, traces: clean-up then account",
       [](auto& p) { p.remain = true; },
       {},
       {"InstallerBusy", "RelatedProducts", "TrustedArtifactsRemain", "CleanupFallback", "VerifyAbsent",
        "RemoveRetainedAccount"},
       true},
      {"clean-up refused at the prompt: canceled, account untouched",
       [](auto& p) {
         p.remain = true;
         // 1223 is one of the two codes read as canceled. The expected calls end at the clean-up,
         // so neither the absence check nor the account deletion follows.
         p.cleanup = std::unexpected(Exit(1223));
       },
       NativeResult{true, ""},
       {"InstallerBusy", "RelatedProducts", "TrustedArtifactsRemain", "CleanupFallback"},
       true},
      {"clean-up failed: nothing more",
       [](auto& p) {
         p.remain = true;
         // An ordinary failure code gives the same short call list as a cancel, but the result
         // must stay empty.
         p.cleanup = std::unexpected(Exit(1));
       },
       {},
       {"InstallerBusy", "RelatedProducts", "TrustedArtifactsRemain", "CleanupFallback"},
       true},
      {"one valid product: msiexec then account",
       [](auto& p) { p.products = std::vector{Zevko()}; },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe", "VerifyAbsent",
        "RemoveRetainedAccount"},
       true},
      {"msiexec canceled: canceled, account untouched",
       [](auto& p) {
         p.products = std::vector{Zevko()};
         // 1602 is the other code read as canceled, here coming from msiexec.
         p.run = std::unexpected(Exit(1602));
       },
       NativeResult{true, ""},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe"},
       true},
      {"msiexec elevation refused: canceled",
       [](auto& p) {
         p.products = std::vector{Zevko()};
         // The same code as a refused clean-up, now on the msiexec road: both roads share the
         // translation in FinishRemoval.
         p.run = std::unexpected(Exit(1223));
       },
       NativeResult{true, ""},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe"},
       true},
      {"msiexec failed otherwise: not canceled",
       [](auto& p) {
         p.products = std::vector{Zevko()};
         // One above the cancel code 1602, which shows that the codes are matched exactly and not
         // as a range.
         p.run = std::unexpected(Exit(1603));
       },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe"},
       true},
      {"msiexec killed at the limit: not canceled",
       [](auto& p) {
         p.products = std::vector{Zevko()};
         // This error is not built from an exit code, so the runner must cope with a failure that
         // has none and must not take it for a cancel.
         p.run = std::unexpected(context::DeadlineExceeded);
       },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe"},
       true},
      {"removed but traces remain: account kept",
       [](auto& p) {
         p.products = std::vector{Zevko()};
         // msiexec succeeded, yet the check says something is left. The account deletion must then
         // be missing from the calls.
         p.absent = false;
       },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe", "VerifyAbsent"},
       true},
      {"account deletion failure is not reported",
       [&](auto& p) {
         p.products = std::vector{Zevko()};
         // The deletion is attempted and fails, and the result is still the empty one of a good
         // removal.
         p.account = std::unexpected(ErrRetainedAccountRemains);
       },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath", "Run /sys/msiexec.exe", "VerifyAbsent",
        "RemoveRetainedAccount"},
       true},
      {"msiexec missing: nothing",
       [&](auto& p) {
         p.products = std::vector{Zevko()};
         // The path is looked up before the phase is reported, so a missing msiexec leaves the
         // phase list empty.
         p.msiexec = std::unexpected(ErrInstallerUnavailable);
       },
       {},
       {"InstallerBusy", "RelatedProducts", "MSIExecPath"},
       false},
      {"two products: nothing", [](auto& p) { p.products = std::vector{Zevko(), Zevko("")}; }, {},
       {"InstallerBusy", "RelatedProducts"}, false},
      {"an invalid product: nothing", [](auto& p) { p.products = std::vector{Zevko("D:\\Elsewhere")}; }, {},
       {"InstallerBusy", "RelatedProducts"}, false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // A fresh platform for each road keeps recorded calls and scripted answers from leaking into
    // the next one.
    auto platform = std::make_shared<FakePlatform>();
    road.setup(*platform);
    WindowsRunner runner(platform, kInstall);
    std::vector<std::string> phases;
    auto got = runner.Remove(context::Context::Background(),
                             [&](std::string_view phase) { phases.emplace_back(phase); });
    EXPECT_EQ(got, road.want);
    EXPECT_EQ(platform->calls, road.calls);
    // The phase is expected exactly once or not at all, so a second report would fail as well.
    EXPECT_EQ(phases, road.removing ? std::vector<std::string>{"removing"} : std::vector<std::string>{});
    // On the msiexec road the run is the fourth call, at index 3, after InstallerBusy,
    // RelatedProducts and MSIExecPath. On the clean-up road index 3 holds CleanupFallback, so the
    // arguments are not compared there.
    if (platform->calls.size() > 3 && platform->calls[3].starts_with("Run")) {
      EXPECT_EQ(platform->runArgs,
                (std::vector<std::string>{"/x", std::string(kCode), "/norestart", "REBOOT=ReallySuppress"}));
    }
  }
}

// A null callback must be accepted on a road that does report a phase, hence the valid product.
TEST(WindowsRunner, RemovesWithoutAPhaseCallback) {
  auto platform = std::make_shared<FakePlatform>();
  platform->products = std::vector{Zevko()};
  WindowsRunner runner(platform, kInstall);
  EXPECT_EQ(runner.Remove(context::Context::Background(), nullptr), NativeResult{});
}

TEST(WindowsRunner, ProductCheck) {
  struct Case {
    const char* name;
    WindowsProduct product;
    bool valid;
  };
  // Copies the valid product and applies one change, so an invalid row has a single cause.
  auto with = [](auto change) {
    auto p = Zevko();
    change(p);
    return p;
  };
  // The row with slashes and spaces loses its outer spaces, turns its slashes, drops the last one
  // and is lowered to c:\program files\ostrevale\zevko, the same as the runner's own folder.
  // Zevko2 and Zevko\bin fail because whole paths are compared, not beginnings. A lower-case
  // product code passes, but one without braces does not.
  std::vector<Case> cases = {
      {"as installed", Zevko(), true},
      {"no install location", Zevko(""), true},
      {"slashes, trailing slash, case, spaces", Zevko("  c:/program files/OSTREVALE/zevko/ "), true},
      {"several trailing backslashes", Zevko("C:\\Program Files\\Ostrevale\\Zevko\\\\"), true},
      {"another folder", Zevko("C:\\Program Files\\Ostrevale\\Zevko2"), false},
      {"a folder inside", Zevko("C:\\Program Files\\Ostrevale\\Zevko\\bin"), false},
      {"name in other case", with([](auto& p) { p.Name = "zevko"; }), false},
      {"another publisher", with([](auto& p) { p.Manufacturer = "Ostrevale, LLC"; }), false},
      {"per user", with([](auto& p) { p.MachineWide = false; }), false},
      {"malformed code", with([](auto& p) { p.ProductCode = "A1B2C3D4-0000-4000-8000-00000000000A"; }), false},
      {"code in lower case", with([](auto& p) { p.ProductCode = "{a1b2c3d4-0000-4000-8000-00000000000a}"; }), true},
  };
  WindowsRunner runner(std::make_shared<FakePlatform>(), kInstall);
  for (const auto& c : cases) EXPECT_EQ(runner.ValidProduct(c.product), c.valid) << c.name;
}

// A plain yes or no passes through unchanged. An error must come out as ErrVerificationFailed,
// with the platform's own error no longer found in it.
TEST(WindowsRunner, VerifyAbsentHidesTheCause) {
  auto platform = std::make_shared<FakePlatform>();
  WindowsRunner runner(platform, kInstall);
  EXPECT_TRUE(runner.VerifyAbsent(context::Context::Background()).value());
  platform->absent = false;
  EXPECT_FALSE(runner.VerifyAbsent(context::Context::Background()).value());
  platform->absent = std::unexpected(ErrProductDiscoveryFailed);
  auto failed = runner.VerifyAbsent(context::Context::Background());
  // Stops the test here if a value came back, since the next lines read the error.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), ErrVerificationFailed));
  EXPECT_FALSE(errors::Is(failed.error(), ErrProductDiscoveryFailed));
}

// A folder that cannot be read and one that comes back empty must both end the construction, with
// the error that belongs to that folder.
TEST(NewWindowsRunner, ReadsTheThreeFoldersInOrder) {
  using platform::KnownFolder;
  struct Case {
    const char* name;
    std::optional<KnownFolder> missing;
    bool empty;
    std::optional<errors::Error> want;
  };
  std::vector<Case> cases = {
      {"program files fails", KnownFolder::kProgramFiles, false, ErrProgramFilesUnavailable},
      {"program files empty", KnownFolder::kProgramFiles, true, ErrProgramFilesUnavailable},
      {"start menu", KnownFolder::kCommonPrograms, false, ErrStartMenuUnavailable},
      {"system", KnownFolder::kSystem, true, ErrSystemDirectoryUnavailable},
      {"all there", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemCalls sys;
    std::vector<KnownFolder> asked;
    sys.known_folder = [&](KnownFolder f) -> errors::Result<std::filesystem::path> {
      asked.push_back(f);
      // When no folder is missing the optional is empty and equals none of them, so each lookup
      // gets /folder.
      if (c.missing == f) {
        if (c.empty) return std::filesystem::path();
        return std::unexpected(errors::New("unreadable"));
      }
      return std::filesystem::path("/folder");
    };
    auto got = NewWindowsRunner(sys);
    EXPECT_EQ(got.has_value(), !c.want.has_value());
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), *c.want));
      // The last folder asked for is the missing one, which proves that the lookups stopped there.
      // For the start menu row, the system folder was not requested.
      EXPECT_EQ(asked.back(), *c.missing);
    } else {
      EXPECT_EQ(asked, (std::vector{KnownFolder::kProgramFiles, KnownFolder::kCommonPrograms, KnownFolder::kSystem}));
    }
  }
}

}  // namespace
}  // namespace zevkouninstall
