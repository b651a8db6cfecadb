/*
 * Checks how a refresh turns scripted probe results, status answers and an install receipt into a
 * state, a cause, a reason and a running count. The first two tests call the classification
 * functions directly. The others build a Service from a Harness, whose lambdas read the harness's
 * fields at the moment of the call, so a test can change an answer between two refreshes of one
 * service. The harness must therefore outlive the service it made. Time comes from a fake clock
 * and sleeper, so the confirmation wait can be checked by its length.
 */
#include "nodehealth/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"
#include "nodehealth/receipt.h"
#include "platform/testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using nodehealth::DialClass;
using nodehealth::LaunchdState;
using nodehealth::SoftwareState;
using nodehealth::ZevkoAccountState;

// Each row holds five inputs and three expected results, with the reason compared only by its
// opening words. Most rows enter with a count of 2, one short of kCrashLoopThreshold: an expected
// next count of 0 then shows a real reset, and a running service with an absent pipe shows the
// step to 3 and "crash-loop".
TEST(Classify, Table) {
  struct Case {
    DialClass dial;
    LaunchdState service;
    SoftwareState software;
    bool receipt;
    int count;
    std::string_view state;
    std::string_view reason_start;
    int next;
  };
  // Fill the inputs a row's outcome does not depend on. With a running service and a count of 2,
  // an absent pipe would give "crash-loop", so the timeout and permission rows also show that the
  // dial class is weighed before the service state.
  const auto any_service = LaunchdState::kLoadedRunning;
  const auto any_software = SoftwareState::kPresent;
  const Case cases[] = {
      {DialClass::kOK, LaunchdState::kUnknown, SoftwareState::kUnknown, false, 2, "healthy", "", 0},
      {DialClass::kTimeout, any_service, any_software, true, 2, "degraded", "The Zevko control socket is not responding", 0},
      {DialClass::kPermissionDenied, any_service, any_software, true, 2, "degraded", "Quorvantide doesn't have permission", 0},
      {DialClass::kIncompatible, any_service, any_software, true, 2, "degraded", "This node's control API is older", 0},
      {DialClass::kBadResponse, any_service, any_software, true, 2, "degraded", "The Zevko control service returned", 0},
      {DialClass::kSocketAbsent, LaunchdState::kAbsent, SoftwareState::kAbsent, true, 2, "uninstalled", "Zevko is not installed", 0},
      {DialClass::kConnRefused, LaunchdState::kAbsent, SoftwareState::kPresent, false, 2, "degraded", "Zevko software is installed but", 0},
      {DialClass::kSocketAbsent, LaunchdState::kAbsent, SoftwareState::kUnknown, true, 2, "degraded", "Zevko was installed previously", 0},
      {DialClass::kSocketAbsent, LaunchdState::kAbsent, SoftwareState::kUnknown, false, 2, "degraded", "Could not determine whether Zevko is installed.", 0},
      {DialClass::kConnRefused, LaunchdState::kLoadedRunning, any_software, false, 0, "starting", "Zevko is starting up.", 1},
      {DialClass::kSocketAbsent, LaunchdState::kLoadedRunning, any_software, false, 1, "starting", "Zevko is starting up.", 2},
      {DialClass::kSocketAbsent, LaunchdState::kLoadedRunning, any_software, false, 2, "crash-loop", "The Zevko service is registered and running", 3},
      {DialClass::kConnRefused, LaunchdState::kLoadedRunning, any_software, false, 7, "crash-loop", "The Zevko service is registered and running", 8},
      {DialClass::kSocketAbsent, LaunchdState::kLoadedNotRunning, any_software, false, 2, "stopped", "The Zevko service is installed but not running.", 0},
      {DialClass::kConnRefused, LaunchdState::kUnknown, any_software, false, 2, "degraded", "Could not determine the Zevko service state.", 0},
  };
  for (const auto& c : cases) {
    auto got = nodehealth::Classify(c.receipt, c.software, c.service, c.dial, c.count);
    std::string row = std::string(c.state) + " / " + std::string(c.reason_start);
    EXPECT_EQ(got.state, c.state) << row;
    EXPECT_TRUE(std::string_view(got.reason).starts_with(c.reason_start)) << row << ": " << got.reason;
    // Every string starts with the empty string, so the prefix check above passes for any reason;
    // the healthy row needs this check to show that its reason is empty.
    if (c.reason_start.empty()) {
      EXPECT_TRUE(got.reason.empty()) << row;
    }
    EXPECT_EQ(got.next_count, c.next) << row;
  }
}

// A wrapped sentinel keeps its class. For joined errors the order of the classes decides, not the
// order of joining: incompatible is joined first here, yet the result is kTimeout.
TEST(ClassifyDialErr, FirstClassInTableOrder) {
  EXPECT_EQ(nodehealth::ClassifyDialErr(std::nullopt), DialClass::kOK);
  EXPECT_EQ(nodehealth::ClassifyDialErr(errors::Errorf("%w: x", nodeclient::ErrConnRefused)), DialClass::kConnRefused);
  EXPECT_EQ(nodehealth::ClassifyDialErr(errors::Join(errors::Errorf("%w", nodeclient::ErrIncompatible),
                                                     errors::Errorf("%w", nodeclient::ErrTimeout))),
            DialClass::kTimeout);
  EXPECT_EQ(nodehealth::ClassifyDialErr(context::DeadlineExceeded), DialClass::kBadResponse)
      << "the caller's own deadline is no class of the client";
}

// The expected JSON in HealthyCarriesTheNodeFacts and the version check in
// StoppedServiceIsAskedOnceMore repeat these values, so they have to change together.
nodeclient::StatusResponse answering() {
  nodeclient::StatusResponse s;
  s.apiVersion = "1.0";
  s.nodeVersion = "0.40.1";
  s.serviceUptimeSec = 321;
  return s;
}

// Wrapping with %w keeps the sentinel in the error chain, so the scripted failure is still
// classified by it although its text differs.
errors::Error classed(const errors::Error& sentinel) { return errors::Errorf("%w: scripted", sentinel); }

// A service over scripted probes and a fake clock; records what it asked.
struct Harness {
  // Must stay declared before sleeper: members are initialized in declaration order, and the
  // sleeper is built from this clock.
  std::shared_ptr<context::testing::FakeClock> clock = std::make_shared<context::testing::FakeClock>();
  std::shared_ptr<context::testing::FakeSleeper> sleeper = std::make_shared<context::testing::FakeSleeper>(clock);
  std::vector<errors::Result<nodeclient::StatusResponse>> statuses = {answering()};  // last repeats
  errors::Result<ZevkoAccountState> account = ZevkoAccountState::kMatching;
  errors::Result<LaunchdState> service = LaunchdState::kLoadedRunning;
  errors::Result<SoftwareState> software = SoftwareState::kAbsent;
  std::filesystem::path receipt;
  // Atomic because OverlappingRefreshesEachCountOnce runs the probes from two threads. It is also
  // the index into statuses, so setting it to 0 starts the script again.
  std::atomic<int> status_requests{0};
  std::atomic<int> software_probes{0};
  std::vector<std::string> logged;
  std::mutex log_mu;  // guards logged

  std::unique_ptr<nodehealth::Service> Make(bool with_account = true) {
    nodehealth::ServiceConfig config;
    config.client = [this](const context::Context&) {
      std::size_t n = static_cast<std::size_t>(status_requests++);
      // Request n gets entry n, capped at the last: with two entries, requests 0, 1 and 2 get
      // entries 0, 1 and 1. The list must hold at least one entry, as size() - 1 would wrap around
      // on an empty one.
      return statuses[std::min(n, statuses.size() - 1)];
    };
    config.probe_launchd = [this](const context::Context&) { return service; };
    config.probe_software = [this] {
      ++software_probes;
      return software;
    };
    if (with_account) config.probe_account = [this](const context::Context&) { return account; };
    // Copied now, unlike the probe answers: a receipt path set after Make does not reach the
    // service.
    config.receipt_path = receipt;
    config.clock = clock;
    config.sleeper = sleeper;
    config.logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      logged.emplace_back(line);
    };
    return std::make_unique<nodehealth::Service>(std::move(config));
  }

  // Carries the harness clock, so a deadline derived from this context is measured in the same
  // fake time the sleeper was built on.
  context::Context Ctx() const { return context::Context::WithClock(clock); }
};

TEST(Refresh, HealthyCarriesTheNodeFacts) {
  Harness h;
  auto svc = h.Make();
  EXPECT_EQ(svc->State(), nodehealth::Snapshot{}) << "empty before the first refresh";
  auto s = svc->RefreshContext(h.Ctx());
  // Comparing the dumped text rather than the parsed values also pins the key order, which
  // ordered_json keeps. checkedAt can be a fixed string because the time is the fake clock's.
  EXPECT_EQ(nodehealth::ToJSON(s).dump(),
            R"({"state":"healthy","cause":"","reason":"","nodeVersion":"0.40.1","serviceUptimeSec":321,"checkedAt":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(svc->State(), s);
  EXPECT_EQ(h.software_probes, 0) << "an answering node needs no probes";
}

TEST(Refresh, AccountBoundary) {
  struct Case {
    const char* what;
    errors::Result<ZevkoAccountState> account;
    std::string_view cause;
  };
  // A probe that succeeds with kUnknown must give the same cause as one that fails; only
  // kDifferent has a cause of its own.
  const Case cases[] = {
      {"another user's Zevko", ZevkoAccountState::kDifferent, "zevko-account-different"},
      {"probe failed", errors::Result<ZevkoAccountState>(errors::New("no token")), "zevko-account-unavailable"},
      {"unknown without failure", ZevkoAccountState::kUnknown, "zevko-account-unavailable"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.statuses = {classed(nodeclient::ErrConnRefused)};
    auto svc = h.Make();
    svc->RefreshContext(h.Ctx());  // running, refusing: count 1
    h.account = c.account;
    auto s = svc->RefreshContext(h.Ctx());
    EXPECT_EQ(s.state, "degraded") << c.what;
    EXPECT_EQ(s.cause, c.cause) << c.what;
    EXPECT_FALSE(s.reason.empty()) << c.what;
    // The one request was made by the first refresh; the second ended at the account step and
    // added none.
    EXPECT_EQ(h.status_requests, 1) << c.what << ": no status request past the boundary";
    h.account = ZevkoAccountState::kMatching;
    EXPECT_EQ(svc->RefreshContext(h.Ctx()).state, "starting") << c.what << ": the boundary reset the count";
  }
}

// Covers an unregistered service. An unbound account goes without a status request, hence 0
// requests in the first row and 1 in the others. The receipt changes the reason only where the
// software probe failed: "installed previously" with it, "could not determine" without.
TEST(Refresh, WithoutARunningService) {
  platform::testing::TempDir dir;
  ASSERT_TRUE(nodehealth::WriteInstallReceipt(dir / "receipt.json", {"2026-10-14T08:30:05Z"}));
  struct Case {
    const char* what;
    ZevkoAccountState account;
    errors::Result<SoftwareState> software;
    bool receipt;
    std::string_view state, cause, reason_start;
    int requests;
  };
  const Case cases[] = {
      {"unbound, nothing installed", ZevkoAccountState::kUnbound, SoftwareState::kAbsent, false, "uninstalled", "",
       "Zevko is not installed", 0},
      {"software without registration", ZevkoAccountState::kMatching, SoftwareState::kPresent, false, "degraded",
       "service-registration-missing", "Zevko software is installed", 1},
      {"software unreadable, receipt", ZevkoAccountState::kMatching,
       errors::Result<SoftwareState>(errors::New("denied")), true, "degraded", "", "Zevko was installed previously", 1},
      {"software unreadable, no receipt", ZevkoAccountState::kMatching,
       errors::Result<SoftwareState>(errors::New("denied")), false, "degraded", "",
       "Could not determine whether Zevko is installed.", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.account = c.account;
    h.service = LaunchdState::kAbsent;
    h.software = c.software;
    h.statuses = {classed(nodeclient::ErrSocketAbsent)};
    if (c.receipt) h.receipt = dir / "receipt.json";
    auto s = h.Make()->RefreshContext(h.Ctx());
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.cause, c.cause) << c.what;
    EXPECT_TRUE(std::string_view(s.reason).starts_with(c.reason_start)) << c.what << ": " << s.reason;
    EXPECT_EQ(h.status_requests, c.requests) << c.what;
    // True for a failed probe, not for kAbsent, which is a value. The error text goes to the log
    // and not into the reason. One line is expected even in the row without a receipt, so an empty
    // receipt path must log nothing.
    if (!c.software) {
      ASSERT_EQ(h.logged.size(), 1u) << c.what;
      EXPECT_EQ(h.logged[0], "nodehealth: inspect installed Zevko software: denied");
    }
  }
}

TEST(Refresh, SoftwareIsProbedOnlyForAnUnregisteredService) {
  Harness h;
  h.statuses = {classed(nodeclient::ErrTimeout)};
  h.service = LaunchdState::kLoadedRunning;
  auto s = h.Make()->RefreshContext(h.Ctx());
  EXPECT_EQ(s.reason, "The Zevko control socket is not responding (stale socket).")
      << "a stale socket stays stale whatever the service state";
  EXPECT_EQ(h.software_probes, 0);
}

// A registered service that is not running gets a second status request after the confirmation
// delay, and that answer decides. With a 300ms deadline the 500ms wait cannot finish: no second
// request is made, and the result is "degraded" with the stale socket reason instead of "stopped".
TEST(Refresh, StoppedServiceIsAskedOnceMore) {
  struct Case {
    const char* what;
    std::vector<errors::Result<nodeclient::StatusResponse>> statuses;
    context::Duration refresh_deadline;
    std::string_view state, reason_start;
    int requests;
  };
  const Case cases[] = {
      {"still absent", {classed(nodeclient::ErrSocketAbsent)}, 5s, "stopped", "The Zevko service is installed", 2},
      {"answering by then", {classed(nodeclient::ErrConnRefused), answering()}, 5s, "healthy", "", 2},
      {"deadline ends during the wait", {classed(nodeclient::ErrSocketAbsent)}, 300ms, "degraded",
       "The Zevko control socket is not responding", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.service = LaunchdState::kLoadedNotRunning;
    h.statuses = c.statuses;
    auto svc = h.Make();
    auto [ctx, cancel] = context::WithTimeout(h.Ctx(), c.refresh_deadline);
    auto s = svc->RefreshContext(ctx);
    cancel();
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_TRUE(std::string_view(s.reason).starts_with(c.reason_start)) << c.what << ": " << s.reason;
    EXPECT_EQ(h.status_requests, c.requests) << c.what;
    // The sleeper records the wait that was asked for, so 500ms is expected even in the row whose
    // deadline ends after 300ms.
    ASSERT_EQ(h.sleeper->sleeps().size(), 1u) << c.what;
    EXPECT_EQ(h.sleeper->sleeps()[0], 500ms) << c.what;
    if (s.state == "healthy") {
      EXPECT_EQ(s.nodeVersion, "0.40.1");
    }
  }
}

TEST(Refresh, CrashLoopCountsConsecutiveRefreshes) {
  Harness h;
  h.statuses = {classed(nodeclient::ErrConnRefused)};
  auto svc = h.Make();
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(svc->RefreshContext(h.Ctx()).state);
  // The counts are 1, 2, 3 and 4, so the third refresh is the first to reach the threshold of 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "starting", "crash-loop", "crash-loop"}));

  h.statuses = {answering()};
  h.status_requests = 0;
  EXPECT_EQ(svc->RefreshContext(h.Ctx()).state, "healthy");
  // The count stood at 4 before the healthy refresh; had it survived, this refresh would make it 5
  // and report "crash-loop".
  h.statuses = {classed(nodeclient::ErrSocketAbsent)};
  h.status_requests = 0;
  EXPECT_EQ(svc->RefreshContext(h.Ctx()).state, "starting") << "a healthy refresh starts the count anew";
}

TEST(Refresh, OverlappingRefreshesEachCountOnce) {
  Harness h;
  h.statuses = {classed(nodeclient::ErrConnRefused)};
  auto svc = h.Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { svc->RefreshContext(h.Ctx()); });
  for (auto& t : threads) t.join();
  // The third refresh reaches 3 only if both threads were counted; one lost increment would leave
  // it at 2 and "starting". The result is the same if the threads happen to run one after the
  // other.
  EXPECT_EQ(svc->RefreshContext(h.Ctx()).state, "crash-loop") << "two overlapping refreshes counted 1 and 2";
}

TEST(Refresh, UnreadableReceiptIsLoggedAndCountsAsNone) {
  platform::testing::TempDir dir;
  // The file exists and is valid JSON, but its empty timestamp makes the receipt invalid.
  dir.Write("receipt.json", "{\"installedAt\": \"\"}");
  Harness h;
  h.service = LaunchdState::kAbsent;
  // The software probe has to fail here, because the receipt only affects the reason when the
  // software state is unknown.
  h.software = errors::Result<SoftwareState>(errors::New("denied"));
  h.statuses = {classed(nodeclient::ErrSocketAbsent)};
  h.receipt = dir / "receipt.json";
  auto s = h.Make()->RefreshContext(h.Ctx());
  EXPECT_EQ(s.reason, "Could not determine whether Zevko is installed.");
  // The software probe's failure is logged first and the receipt's second, so the order of the two
  // steps is fixed by this test.
  ASSERT_EQ(h.logged.size(), 2u);
  EXPECT_EQ(h.logged[1], "nodehealth: read observed-install receipt: nodehealth: receipt timestamp is empty");
}

}  // namespace
