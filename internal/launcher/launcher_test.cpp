/*
 * Checks the open request from both ends: the text and arguments OpenApplication produces, and
 * what ExecRunner does when it receives them. RecordingRunner stands at the Runner seam to capture
 * a request without running it, while FakeDesktop stands behind a real ExecRunner to record starts
 * without a desktop. One case keeps the real detached start, and others run small system programs.
 * OpenApplication and ExecRunner must be given the same system root, because the runner recognises
 * PowerShell by the full path built from it.
 */
#include "launcher/launcher.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/verification.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Keeps only the latest request and reports success, so a program that is still empty afterwards
// proves that Run was never reached.
class RecordingRunner final : public Runner {
 public:
  errors::Result<void> Run(const context::Context&, const std::string& program,
                           const std::vector<std::string>& args) override {
    this->program = program;
    this->args = args;
    return errors::Ok();
  }
  std::string program;
  std::vector<std::string> args;
};

// The table keeps the bare started pointer, so the vector must outlive every copy of the desktop.
// The root is copied into its function.
Desktop FakeDesktop(bool window_exists, std::vector<std::string>* started, std::string root = "/machine/windows") {
  return Desktop{
      .activate = [window_exists](std::string_view title) { return window_exists && title == "Zevko Editor"; },
      .startDetached = [started](const fs::path& program, const fs::path& folder) -> errors::Result<void> {
        // Stands in for a failed start: a path that does not exist gives an error and leaves
        // started unchanged.
        if (!fs::exists(program)) return std::unexpected(errors::New("no such file"));
        started->push_back(program.string() + " in " + folder.string());
        return errors::Ok();
      },
      .systemRoot = [root] { return root; },
  };
}

TEST(LauncherTest, ScriptTextAndCommandLine) {
  EXPECT_EQ(windowsOpenApplicationScript("C:\\Program Files\\Ostrevale\\Zevko\\Zevko.exe"),
            "$ErrorActionPreference = 'Stop'\n"
            "$path = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String("
            "'QzpcUHJvZ3JhbSBGaWxlc1xPc3RyZXZhbGVcWmV2a29cWmV2a28uZXhl'))\n"
            "$shell = New-Object -ComObject WScript.Shell\n"
            "if ($shell.AppActivate('Zevko Editor')) { exit 0 }\n"
            "Start-Process -FilePath $path -WorkingDirectory (Split-Path -Parent $path)");

  // Blanks, quotes and characters beyond ASCII (one outside the basic
  // plane) reach PowerShell intact, and never as plain text.
  const std::string path = "/opt/Ost'revale \"x\"/Zévko 😀/Zevko.exe";
  // The runner only records, so this path need not exist; the fake desktop supplies nothing but
  // the system root here.
  RecordingRunner runner;
  std::vector<std::string> started;
  ASSERT_TRUE(OpenApplication(context::Context::Background(), path, runner, FakeDesktop(false, &started)));
  EXPECT_EQ(runner.program, "/machine/windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  ASSERT_EQ(runner.args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(runner.args.begin(), runner.args.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-EncodedCommand"}));
  // The last argument is decoded again to show that the encoding loses nothing. The search below
  // then shows that the path's quoted folder name appears nowhere in the readable script.
  auto script = zevkoinstall::decodePowerShellCommand(runner.args[6]);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, windowsOpenApplicationScript(path));
  EXPECT_EQ(script->find("Ost'revale"), std::string::npos);
}

// Both refusals come before the runner is called, which the final check on the recorded program
// confirms for the two calls together.
TEST(LauncherTest, Refusals) {
  RecordingRunner runner;
  std::vector<std::string> started;
  auto empty = OpenApplication(context::Context::Background(), "", runner, FakeDesktop(false, &started));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrNoEditor));
  // A space and a tab trim to nothing, so this root is treated as unknown even though the string
  // is not empty.
  auto noShell = OpenApplication(context::Context::Background(), "/opt/Zevko.exe", runner,
                                 FakeDesktop(false, &started, " \t"));
  ASSERT_FALSE(noShell);
  EXPECT_EQ(noShell.error().Message(), "launcher: open editor application: Windows application shell is unavailable");
  EXPECT_TRUE(runner.program.empty());
}

// Sends the request through ExecRunner, so the encoded script has to be decoded and matched before
// the fake desktop is asked for anything.
TEST(LauncherTest, NativeAnswerActivatesOrStarts) {
  platform::testing::TempDir dir;
  const fs::path editor = dir.path() / "Zevko" / "Zevko.exe";
  fs::create_directories(editor.parent_path());
  std::ofstream(editor) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    bool windowExists;
    fs::path app;
    bool ok;
    std::vector<std::string> started;
  };
  // An existing window ends the run before any start, so its started list stays empty. The last
  // case is empty for another reason: the start was tried and failed, and that failure must reach
  // the caller.
  const Case cases[] = {
      {"running editor is brought forward", true, editor, true, {}},
      {"no window: the editor starts in its folder", false, editor, true,
       {editor.string() + " in " + editor.parent_path().string()}},
      {"not installed: the start fails", false, dir.path() / "missing" / "Zevko.exe", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> started;
    Desktop desktop = FakeDesktop(c.windowExists, &started);
    ExecRunner runner(desktop);
    auto opened = OpenApplication(context::Context::Background(), c.app, runner, desktop);
    EXPECT_EQ(opened.has_value(), c.ok);
    EXPECT_EQ(started, c.started);
  }

  // PowerShell with any other script is not run.
  std::vector<std::string> started;
  // The program path and the first six arguments match a genuine request, so only the decoded
  // script can cause the refusal. The empty started list shows that it did not fall through to a
  // start.
  ExecRunner runner(FakeDesktop(false, &started));
  auto other = runner.Run(context::Context::Background(),
                          "/machine/windows/System32/WindowsPowerShell/v1.0/powershell.exe",
                          {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
                           zevkoinstall::encodePowerShellCommand("Remove-Item -Recurse C:\\")});
  EXPECT_FALSE(other);
  EXPECT_TRUE(started.empty());
}

// The script sleeps 0.3 seconds and the context allows 50 milliseconds, so the mark file can
// appear only if the started program survives both the limit and the cancel.
TEST(LauncherTest, RealDetachedStartOutlivesTheCallersLimit) {
  platform::testing::TempDir dir;
  const fs::path editor = dir.path() / "Zevko Editor" / "Zevko.exe";
  const fs::path mark = dir.path() / "started-in";
  fs::create_directories(editor.parent_path());
  // The script writes its working folder into the mark, which lets one file prove both that it ran
  // and where it was started.
  std::ofstream(editor) << "#!/bin/sh\nsleep 0.3\npwd > '" << mark.string() << "'\n";
  ::chmod(editor.c_str(), 0700);
  Desktop desktop = LinuxDesktop();
  // Only startDetached stays real. Activation is forced to fail so that a window on the host
  // cannot prevent the start, and the fixed root keeps the host's settings out of the match.
  desktop.activate = [](std::string_view) { return false; };
  desktop.systemRoot = [] { return std::string("/machine/windows"); };
  ExecRunner runner(desktop);
  {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(50));
    ASSERT_TRUE(OpenApplication(ctx, editor, runner, desktop));
    cancel();
  }
  // Waits at most 100 times 50 milliseconds, about five seconds, and stops as soon as the mark
  // exists.
  for (int i = 0; i < 100 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string folder;
  std::getline(std::ifstream(mark), folder);
  EXPECT_EQ(folder, editor.parent_path().string());
}

// These paths differ from the PowerShell path, so Run takes its ordinary branch, where a non-zero
// exit status and a program that cannot be started are both errors.
TEST(LauncherTest, OtherProgramsRunAndAreWaitedFor) {
  ExecRunner runner;
  EXPECT_TRUE(runner.Run(context::Context::Background(), "/bin/true", {}));
  EXPECT_FALSE(runner.Run(context::Context::Background(), "/bin/false", {}));
  EXPECT_FALSE(runner.Run(context::Context::Background(), "/no/such/program", {}));
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(100));
  const auto begun = std::chrono::steady_clock::now();
  // The sleep would last 30 seconds, so returning in under 20 shows that the 100 millisecond limit
  // cut it short; the wide margin tolerates a slow machine.
  EXPECT_FALSE(runner.Run(ctx, "/bin/sleep", {"30"}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  cancel();
}

TEST(LauncherTest, WindowsRunningProgramNeedsTheExeExtension) {
  struct Case {
    const char* path;
    bool ok;
  };
  // The comparison is case-sensitive and looks only at the last extension, so both .EXE and
  // .exe.old are refused.
  const Case cases[] = {
      {"/opt/Ostrevale/Quorvantide/Quorvantide.exe", true},
      {"/opt/Ostrevale/Quorvantide/Quorvantide.EXE", false},
      {"/opt/Ostrevale/Quorvantide.d/quorvantide", false},  // the only "." is in a folder name
      {"/opt/Ostrevale/Quorvantide/quorvantide.exe.old", false},
      {"/opt/Ostrevale/Quorvantide/quorvantide", false},
  };
  for (const Case& c : cases) {
    auto path = windowsPlatformRunningAppPath(c.path);
    EXPECT_EQ(path.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(path.error().Message(), "quorvantide: Windows executable does not have an exe extension");
    }
  }
  // A relative name is made absolute against the current folder, and the file need not exist for
  // that.
  auto relative = windowsPlatformRunningAppPath("Quorvantide.exe");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->is_absolute());
}

}  // namespace
}  // namespace launcher
