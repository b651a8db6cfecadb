// The hand-over to the updater: two launchers, stacked.
//
// quorvantideReplacementLauncher starts "quorvantide-updater.exe", beside
// the executable the user started, elevated, with the transaction
// identifier as its only argument, and answers once the elevation prompt
// is answered (never waiting for the updater); ExitHost has the window
// shell destroy the application on its main thread, which ends the program.
// On Linux the prompt is pkexec (a test machine's build hands the platform
// its stand-in instead; the program's own never takes one), the updater runs in a session of its own so that the window's end of its
// process group does not reach it, and a dismissed prompt is Windows'
// ERROR_CANCELLED (1223).
//
// coordinatedReplacementLauncher holds the change lock from a successful
// Begin to the end of the following ExitHost, so that no change of Zevko
// or of an app starts, here or in another process of the user, while the
// program is replaced; a second Begin meanwhile is busy.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appupdate/service.h"
#include "seam/errors/errors.h"
#include "zevkomutation/coordinator.h"

namespace quorvantide {

inline constexpr std::string_view kUpdaterFileName = "quorvantide-updater.exe";
inline constexpr int kErrorCancelled = 1223;

// What the plain launcher needs of the platform.
struct ReplacementPlatform {
  // The executable the user started.
  std::function<errors::Result<std::string>()> executable;
  // Starts program elevated with the one argument; answers once the prompt
  // is answered.
  std::function<errors::Result<void>(const std::string& program, const std::string& argument)> startElevated;
  // Destroys the window application on its main thread and waits;
  // webshell::ErrNoApplication when none runs.
  std::function<errors::Result<void>()> destroyApplication;
};
// prompt: the elevation prompt's program; empty is /usr/bin/pkexec.
ReplacementPlatform LinuxReplacementPlatform(std::filesystem::path prompt = {});

class quorvantideReplacementLauncher final : public appupdate::ReplacementLauncher {
 public:
  explicit quorvantideReplacementLauncher(ReplacementPlatform platform = LinuxReplacementPlatform())
      : platform_(std::move(platform)) {}
  errors::Result<void> Begin(const std::string& id) override;
  void ExitHost() override;

 private:
  ReplacementPlatform platform_;
};

class coordinatedReplacementLauncher final : public appupdate::ReplacementLauncher {
 public:
  coordinatedReplacementLauncher(std::shared_ptr<appupdate::ReplacementLauncher> next,
                                 zevkomutation::Coordinator mutations)
      : next_(std::move(next)), mutations_(std::move(mutations)) {}
  errors::Result<void> Begin(const std::string& id) override;
  void ExitHost() override;

 private:
  std::shared_ptr<appupdate::ReplacementLauncher> next_;
  zevkomutation::Coordinator mutations_;
  std::mutex mu_;  // guards lease_; held across next_->Begin
  std::optional<zevkomutation::Lease> lease_;
};

}  // namespace quorvantide
