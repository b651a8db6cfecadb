/*
 * Turns what can be observed of the local Zevko service into one Snapshot of state, cause and
 * reason. RefreshContext collects the observations in order: the account probe, which can end the
 * refresh at once, then the status request, and only if that fails the service, software and
 * receipt lookups. ClassifyDialErr reduces the request's error to a class, and Classify turns all
 * of it into a state and a reason. Between refreshes the service keeps the latest snapshot, which
 * State hands out, and a count of refreshes in a row that found the service running but
 * unreachable; one mutex guards both.
 */
#include "nodehealth/health.h"

#include "logging/logging.h"
#include "nodehealth/receipt.h"
#include "platform/lookupscope.h"
#include "seam/timefmt/timefmt.h"

namespace nodehealth {

namespace {

// These texts end up in Snapshot::reason. The account ones are stored without going through
// Classify, which pairs the others with a state; a healthy state has an empty reason.
constexpr std::string_view kReasonAccountDifferent =
    "Zevko is managed by the Windows account that installed Zevko. Sign in with that account to manage it.";
constexpr std::string_view kReasonAccountUnavailable =
    "Quorvantide could not verify which Windows account manages Zevko. Sign in with the installing account and try "
    "again.";
constexpr std::string_view kReasonTimeout = "The Zevko control socket is not responding (stale socket).";
constexpr std::string_view kReasonPermission = "Quorvantide doesn't have permission to read the Zevko service status.";
constexpr std::string_view kReasonIncompatible =
    "This node's control API is older than Quorvantide requires (or this Quorvantide is older than the node requires) "
    "- update to continue.";
constexpr std::string_view kReasonBadResponse = "The Zevko control service returned an unexpected response.";
constexpr std::string_view kReasonUninstalled = "Zevko is not installed on this computer yet.";
constexpr std::string_view kReasonRegistrationMissing =
    "Zevko software is installed but its background service is not currently registered.";
constexpr std::string_view kReasonInstalledPreviously =
    "Zevko was installed previously, but Quorvantide could not determine whether its software remains.";
constexpr std::string_view kReasonInstallUnknown = "Could not determine whether Zevko is installed.";
constexpr std::string_view kReasonStarting = "Zevko is starting up.";
constexpr std::string_view kReasonCrashLoop =
    "The Zevko service is registered and running but its control socket keeps refusing connections; if this follows "
    "a recent update, run `zevko recover` to restore the last-known-good version.";
constexpr std::string_view kReasonStopped = "The Zevko service is installed but not running.";
constexpr std::string_view kReasonServiceUnknown = "Could not determine the Zevko service state.";

// The two classes that the dial alone does not settle: for them Classify goes on to the service
// state.
bool absentOrRefused(DialClass dial) { return dial == DialClass::kSocketAbsent || dial == DialClass::kConnRefused; }

// The default of 0 ends a running count, so each outcome that does not name a next count starts
// the crash-loop series afresh.
Classification with(std::string_view state, std::string_view reason, int next = 0) {
  return {std::string(state), std::string(reason), next};
}

}  // namespace

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  // The ordered type keeps the keys in the order they are assigned here; plain nlohmann::json
  // would sort them by name.
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["cause"] = s.cause;
  j["reason"] = s.reason;
  j["nodeVersion"] = s.nodeVersion;
  j["serviceUptimeSec"] = s.serviceUptimeSec;
  j["checkedAt"] = s.checkedAt;
  return j;
}

DialClass ClassifyDialErr(const std::optional<errors::Error>& err) {
  if (!err) return DialClass::kOK;
  if (errors::Is(*err, nodeclient::ErrSocketAbsent)) return DialClass::kSocketAbsent;
  if (errors::Is(*err, nodeclient::ErrConnRefused)) return DialClass::kConnRefused;
  if (errors::Is(*err, nodeclient::ErrTimeout)) return DialClass::kTimeout;
  if (errors::Is(*err, nodeclient::ErrPermissionDenied)) return DialClass::kPermissionDenied;
  if (errors::Is(*err, nodeclient::ErrIncompatible)) return DialClass::kIncompatible;
  // Takes ErrBadResponse and also any error that matches none of the sentinels above.
  return DialClass::kBadResponse;
}

// Works on its arguments alone: the caller passes the stored count in and has to store next_count
// again. The inputs count in steps: service matters only when the socket is absent or refused,
// software only when the service is absent, and the receipt only when the software is unknown.
Classification Classify(bool has_receipt, SoftwareState software, LaunchdState service, DialClass dial, int count) {
  switch (dial) {
    case DialClass::kOK: return with(kStateHealthy, "");
    case DialClass::kTimeout: return with(kStateDegraded, kReasonTimeout);
    case DialClass::kPermissionDenied: return with(kStateDegraded, kReasonPermission);
    case DialClass::kIncompatible: return with(kStateDegraded, kReasonIncompatible);
    case DialClass::kBadResponse: return with(kStateDegraded, kReasonBadResponse);
    case DialClass::kSocketAbsent:
    case DialClass::kConnRefused: break;
  }
  switch (service) {
    case LaunchdState::kAbsent:
      switch (software) {
        case SoftwareState::kAbsent: return with(kStateUninstalled, kReasonUninstalled);
        case SoftwareState::kPresent: return with(kStateDegraded, kReasonRegistrationMissing);
        case SoftwareState::kUnknown:
          // The receipt changes only the wording here; the state is degraded either way.
          return with(kStateDegraded, has_receipt ? kReasonInstalledPreviously : kReasonInstallUnknown);
      }
      break;
    case LaunchdState::kLoadedRunning: {
      // With a threshold of N, the first N - 1 such refreshes in a row report starting, and the
      // Nth and later ones a crash loop. The count measures refreshes and not time, so frequent
      // refreshing reaches the threshold sooner.
      int next = count + 1;
      if (next < kCrashLoopThreshold) return with(kStateStarting, kReasonStarting, next);
      return with(kStateCrashLoop, kReasonCrashLoop, next);
    }
    case LaunchdState::kLoadedNotRunning: return with(kStateStopped, kReasonStopped);
    case LaunchdState::kUnknown: break;
  }
  return with(kStateDegraded, kReasonServiceUnknown);
}

Service::Service(ServiceConfig config) : config_(std::move(config)) {}

// The background context brings no deadline of its own; the configured refresh deadline still
// applies.
Snapshot Service::Refresh() { return RefreshContext(context::Context::Background()); }

// Hands out a copy of the latest result without probing; before the first refresh that is a
// default Snapshot.
Snapshot Service::State() const {
  std::lock_guard lock(mu_);
  return last_;
}

Snapshot Service::storeAccountBoundarySnapshot(std::string_view cause, std::string_view reason) {
  std::lock_guard lock(mu_);
  // Breaks the series of failed starts, since this refresh learned nothing about the service.
  count_ = 0;
  Snapshot s;
  s.state = kStateDegraded;
  s.cause = cause;
  s.reason = reason;
  s.checkedAt = timefmt::FormatSeconds(config_.clock->Now());
  last_ = s;
  return s;
}

errors::Result<nodeclient::StatusResponse> Service::fetchStatus(const context::Context& ctx) const {
  // Calling an empty std::function would throw. The wrapped sentinel makes a missing client end as
  // a bad response, and so as a degraded state.
  if (!config_.client) return errors::Errorf("%w: no control client", nodeclient::ErrBadResponse);
  return config_.client(ctx);
}

Snapshot Service::RefreshContext(const context::Context& parent) {
  // The account probe and the dial each read Zevko's start name and look
  // its account up: one classification takes one answer of each.
  platform::LookupScope lookups;
  // One deadline spans the account and service probes, both status requests and the wait between
  // them. The software probe and the receipt read take no context and are not bound by it.
  auto [ctx, cancel] = context::WithTimeout(parent, config_.refresh_deadline);
  // Runs the cancel function on every way out, the early returns for the account included.
  struct Release {
    std::function<void()> cancel;
    ~Release() { cancel(); }
  } release{cancel};

  bool unbound = false;
  if (config_.probe_account) {
    auto account = config_.probe_account(ctx);
    if (account && *account == ZevkoAccountState::kDifferent) {
      return storeAccountBoundarySnapshot(kCauseAccountDifferent, kReasonAccountDifferent);
    }
    // A probe that fails counts the same as an unknown account, and the refresh ends before any
    // request is made.
    if (!account || *account == ZevkoAccountState::kUnknown) {
      return storeAccountBoundarySnapshot(kCauseAccountUnavailable, kReasonAccountUnavailable);
    }
    unbound = *account == ZevkoAccountState::kUnbound;
  }

  // An unbound Zevko has no service to ask: the status counts as an absent
  // socket without a request.
  auto status = unbound ? errors::Result<nodeclient::StatusResponse>(
                              errors::Errorf("%w: Zevko is bound to no account", nodeclient::ErrSocketAbsent))
                        : fetchStatus(ctx);
  DialClass dial = ClassifyDialErr(errors::ErrOf(status));

  // Each observation starts as unknown and stays so when its probe is not configured or fails;
  // Classify then reports degraded instead of claiming an absent or stopped service.
  LaunchdState service = LaunchdState::kUnknown;
  SoftwareState software = SoftwareState::kUnknown;
  bool has_receipt = false;
  if (dial != DialClass::kOK) {
    if (config_.probe_launchd) {
      if (auto probed = config_.probe_launchd(ctx)) service = *probed;
    }
    // Classify looks at the software only for an absent service, so the probe is spared otherwise.
    if (service == LaunchdState::kAbsent && config_.probe_software) {
      auto probed = config_.probe_software();
      if (probed) {
        software = *probed;
      } else if (config_.logf) {
        config_.logf(errors::Sprintf("nodehealth: inspect installed Zevko software: %v", probed.error()));
      }
    }
    auto receipt = ReadInstallReceipt(config_.receipt_path);
    if (receipt) {
      // Two levels: the outer result tells whether reading worked, the inner value whether there
      // is a receipt. A failed read is logged and counts as no receipt.
      has_receipt = receipt->has_value();
    } else if (config_.logf) {
      config_.logf(errors::Sprintf("nodehealth: read observed-install receipt: %v", receipt.error()));
    }
    // The first request and the service probe happen at different moments, and the service may be
    // just starting. A second request after the delay decides: success gives healthy, another
    // absent or refused socket gives stopped. The service itself is not probed again.
    if (service == LaunchdState::kLoadedNotRunning && absentOrRefused(dial)) {
      bool waited = true;
      if (config_.stopped_confirmation_delay > context::Duration::zero()) {
        // A delay of zero skips the sleeper and asks again at once. A missing sleeper or an
        // interrupted sleep counts as not waited.
        waited = config_.sleeper && config_.sleeper->Sleep(ctx, config_.stopped_confirmation_delay).has_value();
      }
      if (waited) {
        status = fetchStatus(ctx);
        dial = ClassifyDialErr(errors::ErrOf(status));
      } else {
        // An unfinished wait confirms nothing, so the result is degraded by timeout and not
        // stopped.
        dial = DialClass::kTimeout;
      }
    }
  }

  // Taken only now, so that State never waits for a probe, a request or the delay. Reading and
  // storing the count under the same lock keeps concurrent refreshes from losing a step.
  std::lock_guard lock(mu_);
  Classification c = Classify(has_receipt, software, service, dial, count_);
  count_ = c.next_count;
  Snapshot s;
  s.state = c.state;
  s.reason = c.reason;
  s.checkedAt = timefmt::FormatSeconds(config_.clock->Now());
  // The same conditions under which Classify chooses the missing-registration reason; the two must
  // change together. All other results from here leave the cause empty.
  if (s.state == kStateDegraded && software == SoftwareState::kPresent && service == LaunchdState::kAbsent &&
      absentOrRefused(dial)) {
    s.cause = kCauseRegistrationMissing;
  }
  // After a confirmation request, status holds the second answer. In any state but healthy the
  // version and uptime keep their defaults, with no values carried over from the last snapshot.
  if (dial == DialClass::kOK && status) {
    s.nodeVersion = status->nodeVersion;
    s.serviceUptimeSec = status->serviceUptimeSec;
  }
  last_ = s;
  return s;
}

// Sets neither the refresh deadline nor the confirmation delay, which keep the defaults of
// ServiceConfig.
std::unique_ptr<Service> NewService(StatusFetcher client, std::filesystem::path receipt_path) {
  ServiceConfig config;
  config.client = std::move(client);
  config.probe_launchd = [](const context::Context& ctx) { return ProbeLaunchd(ctx); };
  config.probe_software = [] { return ProbeInstalledSoftware(); };
  config.probe_account = [](const context::Context& ctx) { return ProbeZevkoAccount(ctx); };
  config.receipt_path = std::move(receipt_path);
  config.clock = context::SystemClock();
  config.sleeper = context::RealSleeper();
  config.logf = [](std::string_view line) { logging::Println(line); };
  return std::make_unique<Service>(std::move(config));
}

}  // namespace nodehealth
