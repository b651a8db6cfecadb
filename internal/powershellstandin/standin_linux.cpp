// The Linux realisation: pkexec for the "RunAs" prompt, a plain run for a
// program the script starts, the in-process
// verification checks for every other command.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

extern char** environ;

#include "context/context.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "powershellstandin/powershellstandin.h"
#include "powershellstandin/standin_asking.h"
#include "zevkoinstall/nativepowershell.h"

namespace powershellstandin {

namespace {

namespace fs = std::filesystem;

// An absolute path, so PATH has no say in which program asks for elevation.
constexpr const char* kPkexec = "/usr/bin/pkexec";
// pkexec's own status for a prompt the user closed; the next constant is the Windows error code a
// cancelled RunAs gives.
constexpr int kPkexecDismissed = 126;
constexpr int kAuthorizationCanceled = 1223;

void report(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }
void print(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// With a prompt in play, the prompt is what runs and the program becomes its first argument,
// followed by the program's own arguments. Otherwise the program is started directly.
int runElevated(const fs::path& standIn, const fs::path& program, const std::vector<std::string>& args) {
  fs::path runner = program;
  std::vector<std::string> runArgs = args;
  const bool named = !standIn.empty();
  const bool asked = named || ::geteuid() != 0;
  if (asked) {
    runner = named ? standIn : fs::path(kPkexec);
    runArgs.insert(runArgs.begin(), program.native());
  }
  auto run = platform::RunProcess(context::Context::Background(), runner, runArgs);
  if (!run) {
    report("powershell: Start-Process: " + run.error().Message() + "\n");
    return 1;
  }
  if (!run->output.empty()) report(run->output);
  // Checked on the raw status, before the conversion below, and only if a prompt was asked: in a
  // direct run 126 is the program's own status.
  if (asked && run->exitCode == kPkexecDismissed) return kAuthorizationCanceled;
  if (run->exitCode < 0) return 1;
  return platform::WindowsExitCodeFromStatus(run->exitCode);
}

// Asks RunProcess for Windows exit codes, so unlike runElevated it converts nothing itself; it has
// no prompt status to tell apart first.
int runProgram(const fs::path& program, const std::vector<std::string>& args) {
  auto run = platform::RunProcess(context::Context::Background(), program, args,
                                  platform::ProcessOptions{.windowsExitCodes = true});
  if (!run) {
    report("powershell: Start-Process: " + run.error().Message() + "\n");
    return 1;
  }
  if (!run->output.empty()) report(run->output);
  return run->exitCode < 0 ? 1 : run->exitCode;
}

int runOther(const std::vector<std::string>& args) {
  auto out = zevkoinstall::RunPowerShellNatively(context::Context::Background(), args, {});
  if (!out) {
    report(out.error().Message() + "\n");
    return 1;
  }
  (void)!::write(STDOUT_FILENO, out->data(), out->size());
  return 0;
}

// Every process on the machine, whoever runs it: the stand-in runs as the
// updater, as root. A process that ends while we look, a kernel thread
// (no executable) and, for an unprivileged caller, another user's process
// are passed over.
errors::Result<bool> installedProgramRunning() {
  auto programFiles = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  // An unreadable /proc is an error rather than false: the updater would take false to mean that
  // the program has ended.
  if (!proc) return platform::MakeSysError("opendir", "/proc", errno);
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because a readlink that failed for the last entry may have set it.
    errno = 0;
    struct dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    // Only the all-digit names in /proc are processes; self, meminfo and the like are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string link = "/proc/" + std::string(name) + "/exe";
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminator and cuts a long target without notice, so a full buffer is
    // treated as unknown.
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target) continue;
    if (IsInstalledProgram(std::string_view(target, static_cast<std::size_t>(n)), programFiles)) return true;
  }
  if (errno != 0) return platform::MakeSysError("readdir", "/proc", errno);
  return false;
}

}  // namespace

Platform LinuxPlatform() { return detail::LinuxPlatformAsking({}); }

Platform detail::LinuxPlatformAsking(fs::path promptStandIn) {
  return Platform{
      .elevated = [] { return ::geteuid() == 0; },
      .runElevated = [standIn = std::move(promptStandIn)](const fs::path& program,
                                                          const std::vector<std::string>& args) {
        // The lambda owns the path it captured, since the Platform outlives this call.
        return runElevated(standIn, program, args);
      },
      .runProgram = runProgram,
      .runOther = runOther,
      .report = report,
      .environment = environment,
      .print = print,
      .installedProgramRunning = installedProgramRunning,
  };
}

}  // namespace powershellstandin
