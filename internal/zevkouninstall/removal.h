// The Zevko removal: one removal at a time, under the change lock, with a
// snapshot the product hub polls.
//
// Start takes the anonymous lease of the change lock while holding the
// service's mutex and hands it to a task of its own, which runs the
// removal runner under a 45-minute limit and then confirms that Zevko is
// gone; the task releases the lease once when it ends. The snapshot moves
// "waiting-authorization" → "removing" → "confirming" → one outcome
// ("removed", "canceled", "incomplete") and keeps it until Clear or the
// next Start. Nothing is persisted: after a crash the next start of the
// program reads the truth from the node and the machine, and the kernel has
// dropped the lock. The runner decides nothing from a failure it meets:
// whatever it could not do, the confirmation decides the outcome.
//
// WindowsRunner removes the one valid Windows Installer product of Zevko
// with msiexec, or, when the installer no longer knows Zevko but its
// service, folder or shortcut remain, runs the elevated clean-up; then it
// deletes the retained account value (a failure of that is not reported).
//
//   auto runner = zevkouninstall::NewWindowsRunner();
//   zevkouninstall::Service removal(runner ? *runner : nullptr, coordinator);
//   auto snapshot = removal.Start();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "seam/errors/errors.h"
#include "zevkomutation/coordinator.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {

inline constexpr std::string_view kPhaseWaitingAuthorization = "waiting-authorization";
inline constexpr std::string_view kPhaseRemoving = "removing";
inline constexpr std::string_view kPhaseConfirming = "confirming";

inline constexpr std::string_view kOutcomeRemoved = "removed";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeIncomplete = "incomplete";

inline constexpr context::Duration kDefaultTimeout = std::chrono::minutes(45);

inline const errors::Error ErrProgramFilesUnavailable =
    errors::New("zevkouninstall: Windows Program Files is unavailable");
inline const errors::Error ErrStartMenuUnavailable = errors::New("zevkouninstall: Windows Start menu is unavailable");
inline const errors::Error ErrVerificationFailed = errors::New("zevkouninstall: Windows verification failed");

struct Snapshot {
  bool Running = false;
  std::string Phase;
  std::string Outcome;
  std::string Reason;
  bool RetrySafe = false;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// {"running","phase","outcome","reason","retrySafe"}, every key, in order.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

struct NativeResult {
  bool Canceled = false;  // the user canceled the elevation or the installer
  std::string Failure;    // why the removal could not start; WindowsRunner never sets it
  friend bool operator==(const NativeResult&, const NativeResult&) = default;
};

using PhaseCallback = std::function<void(std::string_view phase)>;

class NativeRunner {
 public:
  virtual ~NativeRunner() = default;
  virtual NativeResult Remove(const context::Context& ctx, const PhaseCallback& phase) = 0;
  virtual errors::Result<bool> VerifyAbsent(const context::Context& ctx) = 0;
};

class WindowsRunner final : public NativeRunner {
 public:
  WindowsRunner(std::shared_ptr<WindowsPlatform> platform, std::filesystem::path installLocation)
      : platform_(std::move(platform)), installLocation_(std::move(installLocation)) {}

  NativeResult Remove(const context::Context& ctx, const PhaseCallback& phase) override;
  errors::Result<bool> VerifyAbsent(const context::Context& ctx) override;

  // Whether product is Zevko as this runner installs it.
  bool ValidProduct(const WindowsProduct& product) const;

 private:
  NativeResult FinishRemoval(const context::Context& ctx, const std::optional<errors::Error>& err);

  std::shared_ptr<WindowsPlatform> platform_;
  std::filesystem::path installLocation_;
};

// Two Windows paths after trimming, "/" as "\", trailing "\" removed and
// lower case.
bool EqualWindowsPath(std::string_view a, std::string_view b);

// The runner over the live platform with Program Files, the Start-menu
// programs and the system folder, read in that order.
errors::Result<std::shared_ptr<WindowsRunner>> NewWindowsRunner(SystemCalls sys = LinuxSystemCalls());

class Service {
 public:
  // runner may be null (the folders were unavailable); base gives the
  // removal's clock (tests run the 45 minutes on a fake one); threads makes
  // the removal's task (unset: std::thread). A task that cannot be made
  // ends the start as incomplete, with the change lock free again.
  Service(std::shared_ptr<NativeRunner> runner, zevkomutation::Coordinator coordinator,
          context::Duration timeout = kDefaultTimeout, context::Context base = context::Context::Background(),
          context::ThreadStarter threads = context::SystemThreads());

  Snapshot Start();
  Snapshot State() const;
  void Clear();

  // Blocks until no removal runs or d has passed; true when none runs.
  bool WaitIdle(context::Duration d) const;

 private:
  struct Core;
  static void Run(std::shared_ptr<Core> core, zevkomutation::Lease lease);
  std::shared_ptr<Core> core_;
};

}  // namespace zevkouninstall
