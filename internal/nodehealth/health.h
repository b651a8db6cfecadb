// What state the local Zevko service is in, seen from the signed-in user.
//
// One refresh combines the account probe, the control interface's status,
// the service state, the installed-software probe and the install receipt
// into a Snapshot with one of six states, an optional cause and a sentence
// for the user. A refresh never fails: every problem becomes a state. The
// service keeps the last snapshot and counts consecutive refreshes that
// found the service running but its pipe absent or refusing, which tells a
// service still starting ("starting") from one that keeps failing
// ("crash-loop"). Probes and requests run outside the lock; only the
// classification, the counter and the stored snapshot are updated under it,
// so overlapping refreshes each count once and the later one decides the
// stored snapshot.
//
//   auto health = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); },
//                                        receipt_path);
//   nodehealth::Snapshot s = health->Refresh();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/probes.h"
#include "seam/errors/errors.h"

namespace nodehealth {

inline constexpr std::string_view kStateHealthy = "healthy";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateUninstalled = "uninstalled";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateCrashLoop = "crash-loop";
inline constexpr std::string_view kStateStopped = "stopped";

inline constexpr std::string_view kCauseAccountDifferent = "zevko-account-different";
inline constexpr std::string_view kCauseAccountUnavailable = "zevko-account-unavailable";
inline constexpr std::string_view kCauseRegistrationMissing = "service-registration-missing";

inline constexpr std::chrono::seconds kDefaultRefreshDeadline{5};
inline constexpr std::chrono::milliseconds kDefaultStoppedConfirmationDelay{500};
inline constexpr int kCrashLoopThreshold = 3;

struct Snapshot {
  std::string state;
  std::string cause;
  std::string reason;
  std::string nodeVersion;
  std::int64_t serviceUptimeSec = 0;
  std::string checkedAt;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// All six keys, in this order: state, cause, reason, nodeVersion,
// serviceUptimeSec, checkedAt.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

// How the status request ended.
enum class DialClass : int {
  kOK = 0,
  kSocketAbsent = 1,
  kConnRefused = 2,
  kTimeout = 3,
  kPermissionDenied = 4,
  kIncompatible = 5,
  kBadResponse = 6,  // anything else, the caller's own deadline included
};

DialClass ClassifyDialErr(const std::optional<errors::Error>& err);

struct Classification {
  std::string state;
  std::string reason;
  int next_count = 0;
};

Classification Classify(bool has_receipt, SoftwareState software, LaunchdState service, DialClass dial, int count);

using StatusFetcher = std::function<errors::Result<nodeclient::StatusResponse>(const context::Context& ctx)>;
using AccountProbe = std::function<errors::Result<ZevkoAccountState>(const context::Context& ctx)>;
using LaunchdProbe = std::function<errors::Result<LaunchdState>(const context::Context& ctx)>;
using SoftwareProbe = std::function<errors::Result<SoftwareState>()>;

struct ServiceConfig {
  StatusFetcher client;
  LaunchdProbe probe_launchd;
  SoftwareProbe probe_software;
  AccountProbe probe_account;  // empty: the account step is skipped
  std::filesystem::path receipt_path;  // may be empty
  std::shared_ptr<const context::Clock> clock;
  std::shared_ptr<context::Sleeper> sleeper;  // waits the stopped confirmation
  std::function<void(std::string_view line)> logf;
  context::Duration refresh_deadline = kDefaultRefreshDeadline;
  context::Duration stopped_confirmation_delay = kDefaultStoppedConfirmationDelay;
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  Snapshot Refresh();
  Snapshot RefreshContext(const context::Context& ctx);
  // The last stored snapshot, without probing; all empty before the first
  // refresh.
  Snapshot State() const;

 private:
  Snapshot storeAccountBoundarySnapshot(std::string_view cause, std::string_view reason);
  errors::Result<nodeclient::StatusResponse> fetchStatus(const context::Context& ctx) const;

  const ServiceConfig config_;
  mutable std::mutex mu_;  // guards count_ and last_; taken after no other lock
  int count_ = 0;
  Snapshot last_;
};

// A service with the live probes, the system clock and sleeper, the process
// logger and the default limits.
std::unique_ptr<Service> NewService(StatusFetcher client, std::filesystem::path receipt_path);

}  // namespace nodehealth
