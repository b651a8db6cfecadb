// The face of the onboarding flow toward the hub and the page: an install
// run goes to a task of its own so that every call answers at once with a
// snapshot.
//
// The bridge keeps the last snapshot, refuses to overlap two runs, drops
// refresh results overtaken by a run that started meanwhile (a generation
// count), and opens the Zevko editor once Zevko is installed. Its mutex
// guards only its own three fields and is never held while the flow or the
// opener works, so State always answers at once. A run's progress fields
// (phase, status, failed phase, retry and software flags) stay in the kept
// snapshot across later refreshes until the next run or reset, so that a
// failed run's Retry offer survives the page's refresh after it; a refresh
// that finds Zevko installed drops them.
//
// A run owns what it uses: the bridge may be destroyed while a run works;
// the run then finishes on its own.
//
//   journey::Bridge bridge(service, opener);
//   journey::Snapshot s = bridge.StartInstallation();  // stage "none", busy, "running"
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "context/context.h"
#include "journey/service.h"

namespace journey {

inline constexpr std::chrono::seconds kDefaultRefreshTimeout{10};
inline constexpr std::chrono::minutes kDefaultActionTimeout{30};
inline constexpr std::chrono::seconds kDefaultOpenTimeout{15};

inline constexpr std::string_view kReasonOpenFailed = "Couldn't open the Zevko editor. Try again.";

// Starts the installed Zevko editor or brings it forward.
class EditorOpener {
 public:
  virtual ~EditorOpener() = default;
  virtual errors::Result<void> Open(const context::Context& ctx) = 0;
};

struct BridgeOptions {
  std::chrono::nanoseconds refreshTimeout = kDefaultRefreshTimeout;
  std::chrono::nanoseconds actionTimeout = kDefaultActionTimeout;
  std::chrono::nanoseconds openTimeout = kDefaultOpenTimeout;
  std::shared_ptr<const context::Clock> clock{};  // of the calls' deadlines; the system clock when empty
};

class Bridge {
 public:
  Bridge(std::shared_ptr<Service> core, std::shared_ptr<EditorOpener> opener, BridgeOptions options = {});

  Snapshot StartInstallation();
  Snapshot RetryInstallation();
  Snapshot State() const;
  Snapshot Refresh();
  Snapshot Reset();
  Snapshot Open();

  // Whether a run of this bridge is going on: what "an install is busy"
  // means to the hub, since a record can say "installing" long after its
  // run was cut off.
  bool Running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace journey
