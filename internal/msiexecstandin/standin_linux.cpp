// The Linux realisation: pkexec (or a test machine's stand-in) for the
// elevation prompt, libmsi for the package's properties, msiextract of
// msitools for its files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "context/context.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/standin_run.h"
#include "msipackage/msipackage.h"
#include "platform/process.h"

namespace msiexecstandin {

namespace {

namespace fs = std::filesystem;

// Fixed paths: an elevated run takes no program from the caller's PATH.
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kMsiextract = "/usr/bin/msiextract";
// pkexec's own statuses: the prompt was dismissed; not authorized or failed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

void report(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

int runElevated(const fs::path& prompt, const fs::path& self, const std::vector<std::string>& args) {
  std::vector<std::string> elevatedArgs{self.native()};
  elevatedArgs.insert(elevatedArgs.end(), args.begin(), args.end());
  auto run = platform::RunProcess(context::Context::Background(), prompt, elevatedArgs);
  if (!run) {
    report("msiexec: elevate: " + run.error().Message());
    return kInstallFailure;
  }
  if (!run->output.empty()) (void)!::write(STDERR_FILENO, run->output.data(), run->output.size());
  if (run->exitCode == kPkexecDismissed) return kUserCanceled;
  if (run->exitCode == kPkexecRefused || run->exitCode < 0) return kInstallFailure;
  return platform::WindowsExitCodeFromStatus(run->exitCode);
}

errors::Result<void> extract(const fs::path& package, const fs::path& folder) {
  auto run =
      TRY(platform::RunProcess(context::Context::Background(), kMsiextract, {"-C", folder.native(), package.native()}));
  if (run.exitCode != 0) {
    return errors::Errorf("msiextract exited %d: %s", run.exitCode, run.output);
  }
  return errors::Ok();
}

// The package's database, opened at the first read and kept for the
// others: an installation reads several properties and the services of the
// one package it was given.
class PackageReader {
 public:
  errors::Result<msipackage::Database> database(const fs::path& package) {
    if (!db_ || path_ != package) {
      db_ = TRY(msipackage::Database::Open(package));
      path_ = package;
    }
    return *db_;
  }

 private:
  fs::path path_;
  std::optional<msipackage::Database> db_;
};

// The change runs in a child that leaves the caller's session, so neither
// the caller's death (whose signal reaches only this process) nor the kill
// of its process group reaches it, as Windows Installer's own service is
// not ended with the msiexec that asked it. This process waits for it and
// answers with its code; the busy lock, shared with the child, is held
// until both have ended.
int runDetached(const std::function<int()>& change) {
  pid_t worker = ::fork();
  if (worker < 0) {
    report(std::string("msiexec: fork: ") + std::strerror(errno));
    return kInstallFailure;
  }
  if (worker == 0) {
    ::setsid();
    // Whoever read our output may be gone.
    ::signal(SIGPIPE, SIG_IGN);
    ::_exit(platform::StatusForWindowsExitCode(change()));
  }
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return platform::WindowsExitCodeFromStatus(WEXITSTATUS(status));
  report("msiexec: the change was cut off; the next installation finishes or undoes it");
  return kInstallFailure;
}

}  // namespace

Platform LinuxPlatform(fs::path self) { return detail::LinuxPlatformAsking(std::move(self), kPkexec); }

namespace detail {

Platform LinuxPlatformAsking(fs::path self, fs::path prompt) {
  auto reader = std::make_shared<PackageReader>();
  return Platform{
      .elevated = [] { return ::geteuid() == 0; },
      .runElevated = [self, prompt](const std::vector<std::string>& args) { return runElevated(prompt, self, args); },
      .property = [reader](const fs::path& package,
                           std::string_view name) -> errors::Result<std::optional<std::string>> {
        return TRY(reader->database(package)).Property(name);
      },
      .extract = extract,
      .services = [reader](const fs::path& package) -> errors::Result<std::vector<msipackage::ServiceInstall>> {
        return TRY(reader->database(package)).ServiceInstalls();
      },
      .report = report,
      .detach = runDetached,
  };
}

}  // namespace detail

}  // namespace msiexecstandin
