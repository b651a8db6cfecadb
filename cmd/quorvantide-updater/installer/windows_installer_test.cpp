// The installer against real signed packages: the checks answered natively
// (as the PowerShell stand-in answers them) with a test authority trusted,
// msiexec's exit codes through a recording runner, and the command runner
// on real child processes.
#include "installer/windows_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>

#include "context/testing/fakes.h"
#include "msifixture/msifixture.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/zevkoinstall.h"

namespace updaterinstall {
namespace {

namespace fs = std::filesystem;

// Written out again instead of using kExpectedUpgradeCode, so that a change of the compiled-in
// code makes the good package fail here.
constexpr const char* kUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";
// Well formed but not the program's own, so a refusal comes from the comparison and not from the
// shape of the text.
constexpr const char* kOtherCode = "{11111111-2222-3333-4444-555555555555}";

// One package to make. The member defaults describe a package signed by the trusted authority, so
// a row in the table spells out only what it breaks.
struct Built {
  const char* name;
  msifixture::Package package;
  // When false, the package is built without a signature, and options and byOther are not looked
  // at.
  bool sign = true;
  msifixture::SignOptions options = {};
  // Signs with other_, whose certificate file is never handed to the native check, so the
  // signature is intact but its authority is unknown.
  bool byOther = false;
};

// The packages, made once for the suite: the good one and one broken in
// each way the check must notice.
class SignedPackages : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture, which therefore share these files and must not change
  // them. The authorities are released into raw static pointers that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir();
    authority_ = msifixture::Authority::Create().value().release();
    other_ = msifixture::Authority::Create().value().release();
    // Turns the fixture's default package into the program's own. Only values still at their
    // defaults are replaced: "Quorvantide Preview" stays, while an untouched version 1.2.3 becomes
    // 2.0.0. Empty upgrade rows are filled with the expected code.
    auto product = [](msifixture::Package p) {
      if (p.ProductName == "Zevko") p.ProductName = "Quorvantide";
      p.Version = p.Version == "1.2.3" ? "2.0.0" : p.Version;
      if (p.UpgradeRows.empty()) p.UpgradeRows = {kUpgradeCode};
      p.UpgradeCode = kUpgradeCode;
      p.Files = {{"Quorvantide.exe", "#!/bin/sh\necho B\n"}};
      return p;
    };
    // Each row after the first departs from the good package in a single respect, so a refusal can
    // be pinned to one check. The publisher row differs only in letter case, which holds the
    // script to its case-sensitive comparison.
    const Built built[] = {
        {"good.msi", product({})},
        {"wrong-product.msi", product({.ProductName = "Quorvantide Preview"})},
        {"intel.msi", product({.Architecture = "x86"})},
        {"mixed-upgrade.msi", product({.UpgradeRows = {kUpgradeCode, kOtherCode}})},
        {"other-upgrade.msi", product({.UpgradeRows = {kOtherCode}})},
        {"unsigned.msi", product({}), false},
        {"publisher-case.msi", product({}), true, {.Publisher = "Ostrevale, Llc"}},
        {"untrusted.msi", product({}), true, {}, true},
        {"no-timestamp.msi", product({}), true, {.Timestamp = false}},
    };
    for (const auto& b : built) {
      auto out = *dir_ / b.name;
      if (!b.sign) {
        ASSERT_TRUE(authority_->Build(b.package, out)) << b.name;
        continue;
      }
      auto made = (b.byOther ? other_ : authority_)->BuildSigned(b.package, out, b.options);
      ASSERT_TRUE(made) << b.name << ": " << made.error().Message();
    }
    // A package without an Upgrade table.
    msifixture::Package none = product({});
    // Cleared after product() has run, because product() would put the expected code back into an
    // empty list.
    none.UpgradeRows.clear();
    ASSERT_TRUE(authority_->BuildSigned(none, *dir_ / "no-upgrade.msi"));
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete other_;
    delete dir_;
  }

  // Gives a request that Install accepts: kind "msi", a version and an absolute stage path. The
  // protected path stays empty, so the stage file is what gets proved unless a test sets the
  // other.
  static appupdate::Transaction Transaction(const std::string& package, const std::string& version = "2.0.0") {
    appupdate::Transaction t;
    t.id = "0123456789abcdef0123456789abcdef";
    t.artifactKind = "msi";
    t.targetVersion = version;
    t.stageFile = (*dir_ / package).string();
    return t;
  }

  // PowerShell answered natively with the test authority trusted; msiexec
  // recorded and answered with exitCode.
  WindowsInstaller Installer(int exitCode = 0) {
    // PackageUnchanged is left unset, so the question is skipped unless a test adds it. The runner
    // captures the fixture itself, which is how its calls can be inspected after Install returns.
    return WindowsInstaller{
        .DiagnosticLog = {},
        .Run = [this, exitCode](const context::Context& ctx, const fs::path& program,
                                const std::vector<std::string>& args) -> errors::Result<std::string> {
          if (program.filename() == "powershell.exe") {
            auto out = zevkoinstall::RunPowerShellNatively(ctx, args, {.caFile = authority_->caFile()});
            // Kept aside because verify replaces the thrown text with one general message; without
            // this a test could not tell which check refused the package.
            if (!out) lastThrown_ = out.error().Message();
            // A throwing script ends the real PowerShell with exit code 1, so the native answer is
            // given the same form.
            if (!out) return errors::Typed(CommandExitCode{1}, out.error().Message());
            return out;
          }
          // Whatever is not powershell.exe is taken for msiexec, the only other program Install
          // starts.
          msiexecArgs_ = args;
          if (exitCode == 0) return std::string("installed\r\n");
          return errors::Typed(CommandExitCode{exitCode}, "msiexec failed");
        },
        .SystemExecutable = [](const std::vector<std::string>& parts) -> errors::Result<fs::path> {
          // Nothing has to exist under this folder, since the runner above looks only at the file
          // name.
          fs::path path = "/system";
          for (const auto& p : parts) path /= p;
          return path;
        },
        .Launch = [](const context::Context&, const fs::path&) { return errors::Ok(); },
    };
  }

  static platform::testing::TempDir* dir_;
  static msifixture::Authority* authority_;
  static msifixture::Authority* other_;
  std::string lastThrown_;
  // Empty means that msiexec did not run, as Install passes it at least four arguments. Tests that
  // go through several cases clear it between them, or an earlier run would show through.
  std::vector<std::string> msiexecArgs_;
  context::Context ctx_ = context::Context::Background();
};
platform::testing::TempDir* SignedPackages::dir_ = nullptr;
msifixture::Authority* SignedPackages::authority_ = nullptr;
msifixture::Authority* SignedPackages::other_ = nullptr;

TEST_F(SignedPackages, OnlyTheExpectedPackageIsInstalled) {
  struct Case {
    const char* package;
    const char* version;
    const char* thrown;  // empty: installed
  };
  // The expected text is that of the first check that fails. The version with a trailing blank
  // shows that versions are compared untrimmed. The mixed package holds the right code beside a
  // foreign one, so finding the right one is not enough. A missing file already fails at the
  // signature.
  const Case cases[] = {
      {"good.msi", "2.0.0", ""},
      // No time stamp is asked of the program's own package.
      {"no-timestamp.msi", "2.0.0", ""},
      {"good.msi", "2.0.1", "wrong version"},
      {"good.msi", "2.0.0 ", "wrong version"},
      {"wrong-product.msi", "2.0.0", "wrong product"},
      {"intel.msi", "2.0.0", "wrong architecture"},
      {"mixed-upgrade.msi", "2.0.0", "wrong upgrade code"},
      {"other-upgrade.msi", "2.0.0", "wrong upgrade code"},
      {"no-upgrade.msi", "2.0.0", "wrong upgrade code"},
      {"unsigned.msi", "2.0.0", "invalid signature"},
      {"untrusted.msi", "2.0.0", "invalid signature"},
      {"publisher-case.msi", "2.0.0", "wrong publisher"},
      {"missing.msi", "2.0.0", "invalid signature"},
  };
  for (const auto& c : cases) {
    // Both records outlive a single case, so a value left from the previous package could make
    // this one pass wrongly.
    lastThrown_.clear();
    msiexecArgs_.clear();
    auto installed = Installer().Install(ctx_, Transaction(c.package, c.version), "/opt/Quorvantide.exe");
    if (std::string(c.thrown).empty()) {
      ASSERT_TRUE(installed) << c.package << ": " << installed.error().Message() << " / " << lastThrown_;
      EXPECT_FALSE(installed->RestartRequired) << c.package;
      // The whole list is compared, which also shows that no log switch is passed while
      // DiagnosticLog is empty.
      EXPECT_EQ(msiexecArgs_, (std::vector<std::string>{"/i", (*dir_ / c.package).string(), "/qn", "/norestart"}))
          << c.package;
      continue;
    }
    ASSERT_FALSE(installed) << c.package << " " << c.version;
    // This is the only place where the cases differ; the error that Install returns reads the same
    // for every refused package.
    EXPECT_EQ(lastThrown_, c.thrown) << c.package << " " << c.version;
    EXPECT_EQ(installed.error().Message(), "appupdate: replacement failed at msi-verification") << c.package;
    const auto* failed = errors::As<ReplacementError>(installed.error());
    ASSERT_NE(failed, nullptr) << c.package;
    EXPECT_EQ(failed->Stage, "msi-verification");
    EXPECT_EQ(failed->Code, 0);
    ASSERT_EQ(installed.error().Unwrap().size(), 1u);
    EXPECT_EQ(installed.error().Unwrap()[0].Message(),
              "appupdate: Quorvantide MSI identity or signature verification failed");
    EXPECT_TRUE(msiexecArgs_.empty()) << c.package << ": msiexec ran";
  }
}

TEST_F(SignedPackages, TheProtectedCopyIsWhatIsProvedAndInstalled) {
  // The stage file is unsigned and would be refused, so success is possible only if the check
  // reads the protected copy. The recorded arguments then show that msiexec was given that copy
  // too.
  auto t = Transaction("unsigned.msi");
  t.protectedStageFile = (*dir_ / "good.msi").string();
  auto installer = Installer();
  installer.DiagnosticLog = "/var/log/quorvantide/install.log";
  ASSERT_TRUE(installer.Install(ctx_, t, "/opt/Quorvantide.exe"));
  EXPECT_EQ(msiexecArgs_, (std::vector<std::string>{"/i", (*dir_ / "good.msi").string(), "/qn", "/norestart", "/L*v",
                                                    "/var/log/quorvantide/install.log"}));
}

TEST_F(SignedPackages, AProtectedCopyChangedBeforeTheCheckOrBeforeMsiexecIsNotInstalled) {
  const struct {
    const char* when;
    bool changedBeforeCheck;
    bool checked;
  } cases[] = {{"before the check", true, false}, {"during the check", false, true}};
  for (const auto& c : cases) {
    auto t = Transaction("unsigned.msi");
    t.protectedStageFile = (*dir_ / "good.msi").string();
    bool changed = c.changedBeforeCheck;
    bool checked = false;
    msiexecArgs_.clear();
    auto installer = Installer();
    // Copied before Run is replaced; calling installer.Run from inside the new runner would call
    // itself without end.
    auto run = installer.Run;
    installer.Run = [&](const context::Context& ctx, const fs::path& program,
                        const std::vector<std::string>& args) -> errors::Result<std::string> {
      if (program.filename() == "powershell.exe") {
        checked = true;
        changed = true;  // someone rewrites the copy while it is checked
      }
      return run(ctx, program, args);
    };
    installer.PackageUnchanged = [&]() -> errors::Result<void> {
      if (changed) return errors::New("appupdate: protected artifact changed");
      return errors::Ok();
    };
    auto installed = installer.Install(ctx_, t, "/opt/Quorvantide.exe");
    ASSERT_FALSE(installed) << c.when;
    EXPECT_EQ(installed.error().Message(), "appupdate: replacement failed at protected-copy") << c.when;
    const auto* failed = errors::As<ReplacementError>(installed.error());
    ASSERT_NE(failed, nullptr) << c.when;
    EXPECT_EQ(failed->Stage, "protected-copy");
    EXPECT_EQ(failed->Code, 0);
    EXPECT_EQ(installed.error().Unwrap().at(0).Message(), "appupdate: protected artifact changed");
    // Tells the two questions apart, as both fail with the same stage and cause.
    EXPECT_EQ(checked, c.checked) << c.when;
    EXPECT_TRUE(msiexecArgs_.empty()) << c.when << ": msiexec ran";
  }
}

TEST_F(SignedPackages, MsiexecExitCodes) {
  struct Case {
    int exit;
    bool restart;
    int code;  // of the replacement error; -1: success
  };
  // Besides 0, only 3010 and 1641 count as success, and both ask for a restart. Any other code
  // must arrive unchanged in the error, such as 1603 as Code 1603.
  const Case cases[] = {{0, false, -1},   {3010, true, -1}, {1641, true, -1},
                        {1603, false, 1603}, {1602, false, 1602}, {1618, false, 1618}, {1, false, 1}};
  for (const auto& c : cases) {
    auto installed = Installer(c.exit).Install(ctx_, Transaction("good.msi"), "/opt/Quorvantide.exe");
    if (c.code < 0) {
      ASSERT_TRUE(installed) << c.exit << ": " << installed.error().Message();
      EXPECT_EQ(installed->RestartRequired, c.restart) << c.exit;
      continue;
    }
    ASSERT_FALSE(installed) << c.exit;
    const auto* failed = errors::As<ReplacementError>(installed.error());
    ASSERT_NE(failed, nullptr) << c.exit;
    EXPECT_EQ(failed->Stage, "msi-install") << c.exit;
    EXPECT_EQ(failed->Code, c.code) << c.exit;
    EXPECT_EQ(installed.error().Message(), "appupdate: replacement failed at msi-install");
    EXPECT_EQ(installed.error().Unwrap()[0].Message(), "appupdate: Quorvantide MSI installation failed");
  }
}

// msiexec runs under 900 s of its own: a run that ends within them
// installs; one that reaches them fails at "msi-install" with the deadline
// as its cause and no exit code, as the killed child has none.
TEST_F(SignedPackages, MsiexecRunsUnderItsTimeLimitOf900Seconds) {
  // The two rows sit on either side of the limit: 899 seconds still installs, while exactly 900
  // already counts as expired.
  const struct {
    std::chrono::seconds takes;
    bool installed;
  } cases[] = {{std::chrono::seconds(899), true}, {std::chrono::seconds(900), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.takes.count());
    // A fake clock lets 900 seconds pass without waiting; each case gets its own, so the time
    // spent in one does not reach the next.
    auto clock = std::make_shared<context::testing::FakeClock>();
    const context::Context ctx = context::Context::WithClock(clock);
    // Can be compared with msiexec's deadline because nothing moves the clock between this line
    // and the start of msiexec.
    const context::Time start = clock->Now();
    WindowsInstaller installer = Installer(0);
    std::optional<context::Time> msiexecDeadline;
    // The capture copies the old runner before the assignment replaces it, so inner is the
    // fixture's own answer and not this lambda.
    installer.Run = [inner = installer.Run, clock, &msiexecDeadline, &c](
                        const context::Context& runCtx, const fs::path& program,
                        const std::vector<std::string>& args) -> errors::Result<std::string> {
      // PowerShell is passed straight on, so the clock moves only while msiexec runs and the proof
      // uses up none of the time.
      if (program.filename() != "msiexec.exe") return inner(runCtx, program, args);
      msiexecDeadline = runCtx.Deadline();
      clock->Advance(c.takes);
      // Carries no CommandExitCode, like a child that was killed. The deadline reported at the end
      // must therefore come from the context and not from this error.
      if (!runCtx.Err()) return errors::New("msiexec killed at its deadline");
      return inner(runCtx, program, args);
    };
    auto installed = installer.Install(ctx, Transaction("good.msi"), "/opt/Quorvantide.exe");
    ASSERT_TRUE(msiexecDeadline.has_value());
    EXPECT_EQ(*msiexecDeadline - start, std::chrono::seconds(900));
    if (c.installed) {
      EXPECT_TRUE(installed) << installed.error().Message();
      continue;
    }
    ASSERT_FALSE(installed);
    const auto* failed = errors::As<ReplacementError>(installed.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->Stage, "msi-install");
    EXPECT_EQ(failed->Code, 0);
    // The wrapped cause has to stay reachable, so that a caller can tell an expired limit from a
    // package that msiexec rejected.
    EXPECT_TRUE(errors::Is(installed.error(), context::DeadlineExceeded)) << installed.error().Message();
  }
}

TEST_F(SignedPackages, InstallationFailuresBeforeAndAroundMsiexec) {
  // msiexec that could not start carries no exit code.
  auto installer = Installer();
  auto run = installer.Run;
  installer.Run = [run](const context::Context& ctx, const fs::path& program,
                        const std::vector<std::string>& args) -> errors::Result<std::string> {
    // A plain error without an exit code, which Install has to report as Code 0 instead of
    // inventing one.
    if (program.filename() == "msiexec.exe") return errors::New("cannot start");
    return run(ctx, program, args);
  };
  auto noStart = installer.Install(ctx_, Transaction("good.msi"), "/opt/Quorvantide.exe");
  ASSERT_FALSE(noStart);
  ASSERT_NE(errors::As<ReplacementError>(noStart.error()), nullptr);
  EXPECT_EQ(errors::As<ReplacementError>(noStart.error())->Code, 0);
  EXPECT_EQ(noStart.error().Unwrap()[0].Message(), "appupdate: Quorvantide MSI installation failed");

  // An ended context wins over any exit code the killed child left.
  auto [ended, cancel] = context::WithCancel(ctx_);
  // The runner still answers 1603 after the cancellation, so both reasons are present at once.
  // Code 0 and Canceled below show that the context is asked first.
  auto cancelling = Installer(1603);
  auto inner = cancelling.Run;
  cancelling.Run = [inner, cancel](const context::Context& c, const fs::path& program,
                                   const std::vector<std::string>& args) {
    // Cancelled only when msiexec is reached; an earlier cancellation could fail the proof and
    // give another stage.
    if (program.filename() == "msiexec.exe") cancel();
    return inner(c, program, args);
  };
  auto canceled = cancelling.Install(ended, Transaction("good.msi"), "/opt/Quorvantide.exe");
  ASSERT_FALSE(canceled);
  ASSERT_NE(errors::As<ReplacementError>(canceled.error()), nullptr);
  EXPECT_EQ(errors::As<ReplacementError>(canceled.error())->Stage, "msi-install");
  EXPECT_EQ(errors::As<ReplacementError>(canceled.error())->Code, 0);
  EXPECT_TRUE(errors::Is(canceled.error(), context::Canceled));

  // Each case spoils one member of an otherwise working installer and names the stage and the
  // cause that must result.
  struct Case {
    const char* name;
    std::function<void(WindowsInstaller&)> change;
    const char* stage;
    const char* cause;
  };
  const Case cases[] = {
      {"relative log", [](WindowsInstaller& i) { i.DiagnosticLog = "install.log"; }, "protected-state",
       "appupdate: diagnostic log path is not absolute"},
      {"no msiexec",
       [](WindowsInstaller& i) {
         auto system = i.SystemExecutable;
         i.SystemExecutable = [system](const std::vector<std::string>& parts) -> errors::Result<fs::path> {
           // A request with one part is the one for msiexec.exe; PowerShell is asked for with
           // three. The proof therefore still succeeds and the failure falls on the installation
           // stage.
           if (parts.size() == 1) return fs::path();
           return system(parts);
         };
       },
       "msi-install", "appupdate: Windows Installer is unavailable"},
      {"no system folder",
       [](WindowsInstaller& i) {
         // Fails for both programs, but PowerShell is looked up first, so the stage is the
         // verification.
         i.SystemExecutable = [](const std::vector<std::string>&) -> errors::Result<fs::path> {
           return errors::New("no system folder");
         };
       },
       "msi-verification", "appupdate: Windows signature verifier is unavailable"},
  };
  for (const auto& c : cases) {
    auto i = Installer();
    c.change(i);
    msiexecArgs_.clear();
    auto installed = i.Install(ctx_, Transaction("good.msi"), "/opt/Quorvantide.exe");
    ASSERT_FALSE(installed) << c.name;
    const auto* failed = errors::As<ReplacementError>(installed.error());
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->Stage, c.stage) << c.name;
    EXPECT_EQ(failed->Code, 0) << c.name;
    EXPECT_EQ(installed.error().Unwrap()[0].Message(), c.cause) << c.name;
    // The relative log path is found only after the proof has passed, yet still before msiexec is
    // started.
    EXPECT_TRUE(msiexecArgs_.empty()) << c.name;
  }
}

TEST_F(SignedPackages, RequestsAndDependencies) {
  struct Case {
    const char* name;
    std::function<void(appupdate::Transaction&, WindowsInstaller&, fs::path&)> change;
    const char* message;
  };
  // Each change makes one condition of the two opening checks fail. An unset Launch is refused
  // too, although Install never calls it, so a missing launcher is noticed before the package is
  // replaced.
  const Case cases[] = {
      {"dmg", [](auto& t, auto&, auto&) { t.artifactKind = "dmg"; },
       "appupdate: invalid Windows update installation request"},
      {"no version", [](auto& t, auto&, auto&) { t.targetVersion.clear(); },
       "appupdate: invalid Windows update installation request"},
      {"relative stage", [](auto& t, auto&, auto&) { t.stageFile = "good.msi"; },
       "appupdate: invalid Windows update installation request"},
      {"no program", [](auto&, auto&, fs::path& p) { p.clear(); },
       "appupdate: invalid Windows update installation request"},
      {"no runner", [](auto&, WindowsInstaller& i, auto&) { i.Run = nullptr; },
       "appupdate: Windows installer dependencies are incomplete"},
      {"no path function", [](auto&, WindowsInstaller& i, auto&) { i.SystemExecutable = nullptr; },
       "appupdate: Windows installer dependencies are incomplete"},
      {"no launcher", [](auto&, WindowsInstaller& i, auto&) { i.Launch = nullptr; },
       "appupdate: Windows installer dependencies are incomplete"},
  };
  for (const auto& c : cases) {
    auto t = Transaction("good.msi");
    auto i = Installer();
    fs::path program = "/opt/Quorvantide.exe";
    c.change(t, i, program);
    auto installed = i.Install(ctx_, t, program);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().Message(), c.message) << c.name;
    // The absence of this type is how a caller sees that the request was turned down before any
    // replacement step began.
    EXPECT_EQ(errors::As<ReplacementError>(installed.error()), nullptr) << c.name;
  }
}

TEST(Relaunch, ThroughTheLauncher) {
  auto ctx = context::Context::Background();
  const errors::Error cause = errors::New("no shell");
  fs::path started;
  // Only Launch is set, which shows that Relaunch depends on none of the other members.
  WindowsInstaller installer{.Launch = [&](const context::Context&, const fs::path& program) -> errors::Result<void> {
    started = program;
    if (program == "/fails") return cause;
    return errors::Ok();
  }};
  ASSERT_TRUE(installer.Relaunch(ctx, "/opt/Quorvantide.exe"));
  EXPECT_EQ(started, "/opt/Quorvantide.exe");
  auto failed = installer.Relaunch(ctx, "/fails");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "appupdate: relaunch Quorvantide: no shell");
  // The added text must not hide the cause: the launcher's own error is still found in the chain.
  EXPECT_TRUE(errors::Is(failed.error(), cause));
  // An empty program path is refused before the launcher is called, with the same message as an
  // unset launcher.
  EXPECT_EQ(installer.Relaunch(ctx, "").error().Message(), "appupdate: Windows relaunch is unavailable");
  EXPECT_EQ(WindowsInstaller{}.Relaunch(ctx, "/opt/Quorvantide.exe").error().Message(),
            "appupdate: Windows relaunch is unavailable");
}

TEST(EncodedInvocation, ByteForByte) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    const char* encoded;
  };
  // The expected texts are written out in full, so any change in the encoding shows, even one that
  // PowerShell would read the same way. The arguments mix straight and curly quotes, blanks,
  // non-ASCII letters and bytes that are not UTF-8; the second row has no arguments at all.
  const Case cases[] = {
      {"& { param($a) $a }",
       {"O'Brien \u2019s \"x\"", "Gr\u00fc\u00dfe 1.0", "\xff\xfe"},
       "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQAgAD0AIAAnAFMAaQBsAGUAbgB0AGwAeQBDAG8AbgB0AGkAbgB1AGUAJwAKACQAX"
       "wBfAHEAdQBvAHIAdgBhAG4AdABpAGQAZQBBAHIAZwBzACAAPQAgAEAAKABbAFQAZQB4AHQALgBFAG4AYwBvAGQAaQBuAGcAXQA6ADoAVQBUAEYAOA"
       "AuAEcAZQB0AFMAdAByAGkAbgBnACgAWwBDAG8AbgB2AGUAcgB0AF0AOgA6AEYAcgBvAG0AQgBhAHMAZQA2ADQAUwB0AHIAaQBuAGcAKAAnAFQAeQ"
       "BkAEMAYwBtAGwAbABiAGkARABpAGcASgBsAHoASQBDAEoANABJAGcAPQA9ACcAKQApACwAWwBUAGUAeAB0AC4ARQBuAGMAbwBkAGkAbgBnAF0AOg"
       "A6AFUAVABGADgALgBHAGUAdABTAHQAcgBpAG4AZwAoAFsAQwBvAG4AdgBlAHIAdABdADoAOgBGAHIAbwBtAEIAYQBzAGUANgA0AFMAdAByAGkAbg"
       "BnACgAJwBSADMATABEAHYATQBPAGYAWgBTAEEAeABMAGoAQQA9ACcAKQApACwAWwBUAGUAeAB0AC4ARQBuAGMAbwBkAGkAbgBnAF0AOgA6AFUAVA"
       "BGADgALgBHAGUAdABTAHQAcgBpAG4AZwAoAFsAQwBvAG4AdgBlAHIAdABdADoAOgBGAHIAbwBtAEIAYQBzAGUANgA0AFMAdAByAGkAbgBnACgAJw"
       "AvAC8ANAA9ACcAKQApACkACgAmACAAewAgAHAAYQByAGEAbQAoACQAYQApACAAJABhACAAfQAgAEAAXwBfAHEAdQBvAHIAdgBhAG4AdABpAGQAZQ"
       "BBAHIAZwBzAA=="},
      // A byte that starts no UTF-8 sequence becomes U+FFFD.
      {"\xff",
       {},
       "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQAgAD0AIAAnAFMAaQBsAGUAbgB0AGwAeQBDAG8AbgB0AGkAbgB1AGUAJwAKACQAX"
       "wBfAHEAdQBvAHIAdgBhAG4AdABpAGQAZQBBAHIAZwBzACAAPQAgAEAAKAApAAoA/f8gAEAAXwBfAHEAdQBvAHIAdgBhAG4AdABpAGQAZQBBAHIAZw"
       "BzAA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeWindowsPowerShellInvocation(c.script, c.args), c.encoded) << c.script;
}

TEST(EncodedInvocation, ArgumentsReachTheCheckUnchanged) {
  // The native answer decodes exactly what the updater encodes: a package
  // path with quotes, blanks, non-ASCII letters and an invalid byte is
  // looked up as given (and, missing, fails the signature check).
  const std::string path = "/tmp/O'Brien \u2018q\u2019 \"Gr\u00fc\u00dfe\" \xff/none.msi";
  auto encoded = encodeWindowsPowerShellInvocation(
      MsiVerificationScript(), {path, "2.0.0", "Ostrevale, LLC", "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}"});
  auto text = zevkoinstall::decodePowerShellCommand(encoded);
  ASSERT_TRUE(text);
  // The script must come through unaltered, directly followed by the variable that hands over the
  // arguments.
  EXPECT_TRUE(text->ends_with(std::string(MsiVerificationScript()) + " @__quorvantideArgs"));
  auto answer = zevkoinstall::RunPowerShellNatively(context::Context::Background(),
                                                    {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                     encoded},
                                                    {});
  ASSERT_FALSE(answer);
  // This text means that the script was recognised and its first check ran; an unknown script gets
  // the other message, tested below.
  EXPECT_EQ(answer.error().Message(), "invalid signature");
  // Any other script, even one blank more, is not acted on.
  auto changed = encodeWindowsPowerShellInvocation(std::string(MsiVerificationScript()) + " ",
                                                   {path, "2.0.0", "Ostrevale, LLC", kUpgradeCode});
  auto refused = zevkoinstall::RunPowerShellNatively(
      context::Context::Background(), {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", changed}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "powershell: this machine runs only the package verification scripts");
}

// The runner on real children: the exit code read back as Windows has it,
// and PSModulePath kept from the system PowerShell only.
TEST(RunWindowsCommand, RealChildren) {
  platform::testing::TempDir dir;
  // Prints every spelling of the variable it finds in its environment, then its arguments, and
  // ends with the first argument as exit status. When grep finds nothing the script carries on, so
  // the variable's absence simply leaves those lines out.
  const std::string script = "#!/bin/sh\nenv | grep -i '^psmodulepath=' ; echo \"args:$*\"; exit \"$1\"\n";
  // The second spelling shows that PowerShell is recognised without regard to letter case;
  // msiexec.exe stands for any other child.
  for (const char* name : {"powershell.exe", "PowerShell.EXE", "msiexec.exe"}) {
    std::ofstream(dir / name) << script;
    ::chmod((dir / name).c_str(), 0755);
  }
  ::setenv("PSModulePath", "/home/user/modules", 1);
  ::setenv("psmodulepath", "/home/user/lower", 1);
  struct Case {
    const char* name;
    std::string exit;
    std::string output;
    std::optional<int> code;
  };
  // A Linux exit status holds only the code modulo 256, and the runner must give the full code
  // back: 3010 is 11 * 256 + 194, so 194 is read as 3010, and 1603 is 6 * 256 + 67, so 67 is read
  // as 1603. The msiexec rows expect both spellings of the variable, the PowerShell rows neither.
  const Case cases[] = {
      {"powershell.exe", "0", "args:0 a b\n", std::nullopt},
      {"PowerShell.EXE", "1", "args:1 a b\n", 1},
      {"msiexec.exe", "194", "PSModulePath=/home/user/modules\npsmodulepath=/home/user/lower\nargs:194 a b\n", 3010},
      {"msiexec.exe", "67", "PSModulePath=/home/user/modules\npsmodulepath=/home/user/lower\nargs:67 a b\n", 1603},
  };
  for (const auto& c : cases) {
    auto run = runWindowsCommand(context::Context::Background(), dir / c.name, {c.exit, "a", "b"});
    // An absent code marks a successful run. Only then is there output to compare, because a
    // failed run returns an error in its place.
    if (!c.code) {
      ASSERT_TRUE(run) << c.name << ": " << run.error().Message();
      EXPECT_EQ(*run, c.output) << c.name;
      continue;
    }
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(windowsExitCode(run.error()), c.code) << c.name;
  }
  ::unsetenv("PSModulePath");
  ::unsetenv("psmodulepath");
  auto missing = runWindowsCommand(context::Context::Background(), dir / "none.exe", {});
  ASSERT_FALSE(missing);
  // A program that could not be started has no exit status, so the error must not carry one.
  EXPECT_EQ(windowsExitCode(missing.error()), std::nullopt);
}

// The real PowerShell stand-in trusts the system store only, where no test
// authority is: a package signed by one is refused end to end.
TEST_F(SignedPackages, TheRealStandInRefusesWhatTheSystemDoesNotTrust) {
  auto installer = Installer();
  // Replaces the fixture's runner, so real processes are started and neither lastThrown_ nor
  // msiexecArgs_ is filled in this test.
  installer.Run = runWindowsCommand;
  installer.SystemExecutable = [](const std::vector<std::string>& parts) -> errors::Result<fs::path> {
    fs::path path = QV_SYSTEM_DIR;
    for (const auto& p : parts) path /= p;
    return path;
  };
  // The same package is installed in the tests above, where the test authority is trusted.
  auto installed = installer.Install(ctx_, Transaction("good.msi"), "/opt/Quorvantide.exe");
  ASSERT_FALSE(installed);
  ASSERT_NE(errors::As<ReplacementError>(installed.error()), nullptr);
  EXPECT_EQ(errors::As<ReplacementError>(installed.error())->Stage, "msi-verification");
}


}  // namespace
}  // namespace updaterinstall
