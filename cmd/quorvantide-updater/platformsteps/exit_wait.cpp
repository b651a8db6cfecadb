/*
 * Turns the exit codes of one repeated PowerShell command into a result: 0 ends the wait with
 * success, 1 leads to another check and any other outcome is an error. The folder lookup, the
 * launch and the pause come in as steps, so the loop can run on fakes. One deadline context covers
 * both the child and the pause.
 */
#include "platformsteps/exit_wait.h"

#include <chrono>

#include "appupdate/windowsprocesses.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace platformsteps {

namespace {

constexpr auto kExitDeadline = std::chrono::seconds(30);
constexpr auto kBetweenChecks = std::chrono::milliseconds(250);

}  // namespace

ExitWaitSteps LinuxExitWaitSteps() {
  return ExitWaitSteps{
      .systemFolder = [] { return platform::GetKnownFolder(platform::KnownFolder::kSystem); },
      .run = [](const context::Context& ctx, const std::filesystem::path& program,
                const std::vector<std::string>& args) -> errors::Result<int> {
        auto run = TRY(platform::RunProcess(
            ctx, program, args,
            {.windowsExitCodes = true, .capture = platform::ProcessOptions::Capture::kNothing}));
        return run.exitCode;
      },
      .sleeper = context::RealSleeper(),
  };
}

errors::Result<void> WaitForQuorvantideExit(const context::Context& ctx, const ExitWaitSteps& steps) {
  auto [waitCtx, cancel] = context::WithTimeout(ctx, kExitDeadline);
  // Calls cancel on every return path, so the timeout does not outlive the wait.
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } release{cancel};
  auto system = steps.systemFolder();
  if (!system || system->empty()) return ErrSystemPathUnavailable;
  auto powershell = *system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  const std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                         std::string(appupdate::quorvantideExitWaitScript)};
  while (true) {
    auto code = steps.run(waitCtx, powershell, args);
    if (code && *code == 0) return errors::Ok();
    // Comes before the code is judged: a child killed at the deadline gives -1, which the next
    // line would report as ErrCannotInspect.
    if (waitCtx.Done()) return ErrStillRunning;
    if (!code || *code != 1) return ErrCannotInspect;
    if (!steps.sleeper->Sleep(waitCtx, kBetweenChecks)) return ErrStillRunning;
  }
}

}  // namespace platformsteps
