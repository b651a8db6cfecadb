/*
 * Starts the updater through the elevation prompt and ends the window afterwards. The outer
 * launcher takes the change lock and then calls the inner one, which checks the identifier, finds
 * the updater and runs the prompt. Begin comes first; ExitHost then closes the window and gives
 * the lock back. A Begin that fails leaves no lock held, so it can be tried again.
 */
#include "replacement_launcher.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "appupdate/startedexecutable.h"
#include "appupdate/transaction.h"
#include "logging/logging.h"
#include "platform/detachedstart.h"
#include "platform/syserror.h"
#include "webshell/shell.h"
#include "zevkomutation/busy.h"

extern char** environ;

namespace quorvantide {

namespace {

// An elevated run takes no prompt from the caller's PATH.
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr int kPkexecDismissed = 126;

errors::Result<void> StartThroughPrompt(const std::string& prompt, const std::string& program,
                                        const std::string& argument) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // The updater reads who asked from pkexec's parent: that process of ours
  // stays until it has.
  auto started = platform::StartDetached(
      {.argv = {prompt, program, argument}, .env = std::move(env), .handOver = true, .awaitAsker = true});
  if (started) return errors::Ok();
  // Only a prompt that ended with 126 counts as the user's refusal. Another status, such as 127,
  // or a failure to start the prompt keeps its own error in the chain.
  if (const auto* ended = errors::As<platform::PromptEnded>(started.error());
      ended != nullptr && ended->exitCode == kPkexecDismissed) {
    return errors::Errorf("quorvantide: start the updater: %w",
                          platform::MakeWindowsError(kErrorCancelled, "The operation was canceled by the user."));
  }
  return errors::Errorf("quorvantide: start the updater: %w", started.error());
}

}  // namespace

ReplacementPlatform LinuxReplacementPlatform(std::filesystem::path prompt) {
  // A stand-in can only stand in for the caller's own elevation, never
  // grant one.
  std::string program = prompt.empty() ? std::string(kPkexec) : prompt.string();
  return ReplacementPlatform{
      .executable = appupdate::startedExecutable,
      .startElevated = [prompt = std::move(program)](const std::string& updater, const std::string& argument) {
        return StartThroughPrompt(prompt, updater, argument);
      },
      .destroyApplication = webshell::DestroyApplication,
  };
}

errors::Result<void> quorvantideReplacementLauncher::Begin(const std::string& id) {
  // The 16 counts bytes, so 32 lowercase digits pass. The check comes first so that a malformed
  // identifier never reaches the elevated command line.
  if (!appupdate::isLowerHex(id, 16)) return errors::New("quorvantide: invalid update transaction identity");
  std::string executable = TRY(platform_.executable());
  // For /opt/app/Quorvantide.exe this gives /opt/app/quorvantide-updater.exe.
  std::filesystem::path updater = std::filesystem::path(executable).parent_path() / kUpdaterFileName;
  return platform_.startElevated(updater.string(), id);
}

void quorvantideReplacementLauncher::ExitHost() {
  // Without a running application nothing happens; the program goes on.
  if (auto destroyed = platform_.destroyApplication(); !destroyed && !errors::Is(destroyed.error(), webshell::ErrNoApplication)) {
    logging::Printf("quorvantide: close the window for the update: %v", destroyed.error());
  }
}

errors::Result<void> coordinatedReplacementLauncher::Begin(const std::string& id) {
  if (!next_) return errors::New("quorvantide: application replacement is unavailable");
  std::lock_guard lock(mu_);
  // A lease kept here means an earlier Begin succeeded and no ExitHost has followed. A Begin that
  // arrives while the prompt is still open waits on the mutex first.
  if (lease_) return zevkomutation::NewBusyError("");
  zevkomutation::Lease lease = TRY(mutations_.Acquire());
  if (auto begun = next_->Begin(id); !begun) {
    (void)lease.Release();
    return begun.error();
  }
  lease_ = std::move(lease);
  return errors::Ok();
}

void coordinatedReplacementLauncher::ExitHost() {
  if (!next_) return;
  // The window goes before the lease does, and without the mutex, so the change lock still covers
  // the time the window takes to close.
  next_->ExitHost();
  std::optional<zevkomutation::Lease> held;
  {
    std::lock_guard lock(mu_);
    // The swap empties the member, so a second ExitHost finds nothing to release and a later Begin
    // can take the lock again.
    held.swap(lease_);
  }
  if (held) (void)held->Release();
}

}  // namespace quorvantide
