// The truth probe over a scripted health service, and the package
// installer's observation on a fake clock.
#include "journey/adapters.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "context/testing/fakes.h"
#include "journey/testing/fakes.h"

namespace journey {
namespace {

using context::testing::FakeClock;
using context::testing::FakeSleeper;

// Only the state is filled in and the rest of the snapshot keeps its defaults, so what the probe
// answers in these tests turns on the state word alone.
nodehealth::Snapshot saying(std::string state) {
  nodehealth::Snapshot s;
  s.state = std::move(state);
  return s;
}

// The second member, the refresh that takes a context, is left empty, so the probe has to fall
// back on the plain function.
HealthRefresher healthSaying(std::string state) {
  return {[state] { return saying(state); }, {}};
}

TEST(NodeTruthProbe, MapsEachHealthState) {
  struct Case {
    std::string state;
    Truth want;
  };
  // "degraded" is a known word whose answer is a default Truth, a successful result. That sets it
  // apart from "paused" below, which must come back as an error.
  for (const Case& c : {Case{"healthy", {true, true, true, true}}, Case{"stopped", {true, true, false, false}},
                        Case{"starting", {true, true, false, false}}, Case{"crash-loop", {true, true, false, false}},
                        Case{"uninstalled", {true, false, false, false}}, Case{"degraded", {}}}) {
    SCOPED_TRACE(c.state);
    auto truth = NodeTruthProbe(healthSaying(c.state)).Probe(context::Context::Background());
    ASSERT_TRUE(truth) << truth.error().Message();
    EXPECT_EQ(*truth, c.want);
  }
  auto paused = NodeTruthProbe(healthSaying("paused")).Probe(context::Context::Background());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(), "journey: unknown node health state \"paused\"");
  // The quote and the newline must come back escaped, which keeps the message on one line whatever
  // the health service says.
  auto odd = NodeTruthProbe(healthSaying("a\"b\n")).Probe(context::Context::Background());
  EXPECT_EQ(odd.error().Message(), "journey: unknown node health state \"a\\\"b\\n\"");

  // With neither refresh function set, the probe must answer with an error of its own instead of
  // calling an empty function.
  auto none = NodeTruthProbe(HealthRefresher{}).Probe(context::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "journey: node health service is unavailable");
}

TEST(NodeTruthProbe, PrefersTheContextRefreshAndAnEndedContextWins) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = context::WithTimeout(context::Context::WithClock(clock), std::chrono::seconds(5));
  int plain = 0;
  HealthRefresher health{[&] {
                           ++plain;
                           return saying("healthy");
                         },
                         [&](const context::Context&) {
                           clock->Advance(std::chrono::seconds(6));  // the refresh outlives the deadline
                           return saying("healthy");
                         }};
  // The refresh answers "healthy" at second 6 of a context that ended at second 5, and the probe
  // must report the deadline, not the answer. The plain function stays uncalled because the one
  // that takes a context is present.
  auto truth = NodeTruthProbe(health).Probe(ctx);
  ASSERT_FALSE(truth);
  EXPECT_TRUE(errors::Is(truth.error(), context::DeadlineExceeded));
  EXPECT_EQ(plain, 0);
  cancel();
}

// A probe that answers "uninstalled" until its n-th call, then "stopped".
class ObservedAt final : public TruthProbe {
 public:
  ObservedAt(int n, std::shared_ptr<FakeClock> clock) : n_(n), clock_(std::move(clock)) {}
  errors::Result<Truth> Probe(const context::Context&) const override {
    times.push_back(clock_->Now());
    // The current call is already in times, so n = 1 answers kStarting at once and n = 4 gives
    // kAbsent three times first.
    if (static_cast<int>(times.size()) >= n_) return testing::kStarting;
    return testing::kAbsent;
  }
  // Probe is const in the interface, so the record of call times has to be mutable.
  mutable std::vector<context::Time> times;

 private:
  int n_;
  std::shared_ptr<FakeClock> clock_;
};

// Config wires an installer to this fixture's members: a test sets exit and receiptResult before
// the run, then reads apps, receipts and seen after it. The sleeper works on the same fake clock,
// so the waits between probes show up as fake time and the tests do not really sleep.
class InstallerTest : public ::testing::Test {
 protected:
  // The functions capture this, so a config must not be used after its fixture is gone.
  LocalPackageInstallerConfig Config(std::shared_ptr<const TruthProbe> probe) {
    LocalPackageInstallerConfig c;
    c.RunningAppPath = []() -> errors::Result<std::filesystem::path> { return std::filesystem::path("/opt/q/quorvantide"); };
    c.InstallAppWithProgress = [this](const context::Context&, const std::filesystem::path& app,
                                      const ProgressCallback& progress) {
      apps.push_back(app);
      if (progress) progress({"release_download", "running", "", false});
      // Read when the installer calls, not when Config builds the function. Refusals relies on
      // this, as it changes exit after building the config; receiptResult works the same way.
      return exit;
    };
    c.Probe = std::move(probe);
    c.RecordInstall = [this]() -> errors::Result<void> {
      ++receipts;
      return receiptResult;
    };
    c.Observation = backoff::Sources{clock, sleeper, {}};
    return c;
  }
  // Runs the call on the same clock that the probe stamps its times with.
  context::Context Ctx() const { return context::Context::WithClock(clock); }

  // Must stay declared before sleeper, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  InstallExit exit{};
  errors::Result<void> receiptResult = errors::Ok();
  int receipts = 0;
  std::vector<std::filesystem::path> apps;
  std::vector<OperationProgress> seen;
  ProgressCallback Record() {
    return [this](const OperationProgress& p) { seen.push_back(p); };
  }
};

TEST_F(InstallerTest, ObservedAtTheFourthProbe) {
  auto probe = std::make_shared<ObservedAt>(4, clock);
  const auto start = clock->Now();
  auto result = LocalPackageInstaller(Config(probe)).InstallWithProgress(Ctx(), Record());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Stage, "confirming");
  EXPECT_EQ(receipts, 1);
  ASSERT_EQ(probe->times.size(), 4u);
  // The first probe comes at once and three waits precede the fourth: 200 + 400 + 800 = 1400 ms.
  EXPECT_EQ(probe->times.back() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(apps, std::vector<std::filesystem::path>{"/opt/q/quorvantide"});
  // One report comes from the fake install and one from the startup phase; the four probes do not
  // add a report each.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (OperationProgress{"zevko_startup", "running", "", true}));
}

TEST_F(InstallerTest, NeverObservableGivesUpAfterFourteenProbes) {
  // 1000 lies far beyond the number of probes the installer makes, so this one answers kAbsent
  // throughout.
  auto probe = std::make_shared<ObservedAt>(1000, clock);
  const auto start = clock->Now();
  auto result = LocalPackageInstaller(Config(probe)).InstallWithProgress(Ctx(), Record());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "journey: installed Zevko package could not be observed");
  // A receipt is written only for a package that was observed.
  EXPECT_EQ(receipts, 0);
  std::vector<std::chrono::milliseconds> at;
  for (auto t : probe->times) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
  std::vector<std::chrono::milliseconds> want = {std::chrono::milliseconds(0), std::chrono::milliseconds(200),
                                                 std::chrono::milliseconds(600)};
  // The waits double from 200 to 800 ms and then stay at 1000. This loop adds the 11 times from
  // 1400 to 11400 ms, which with the first three makes 14 probes.
  for (int ms = 1400; ms <= 11400; ms += 1000) want.push_back(std::chrono::milliseconds(ms));
  EXPECT_EQ(at, want);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (OperationProgress{"zevko_startup", "running", "", true}));
}

TEST_F(InstallerTest, Refusals) {
  // One probe serves all the cases: with n = 1 it answers kStarting on its first call and on each
  // later one, however many times it has recorded.
  auto observed = std::make_shared<ObservedAt>(1, clock);
  struct Case {
    const char* name;
    std::function<void(LocalPackageInstallerConfig&)> change;
    std::string want;
    // Whether the run got as far as reporting "zevko_startup". Only the receipt case does, since
    // the receipt is tried after the package was observed; the others stop before or at the
    // install.
    bool reachesStartup;
  };
  const std::vector<Case> cases = {
      {"no app path function", [](auto& c) { c.RunningAppPath = nullptr; },
       "journey: local package installer is not configured", false},
      {"no install function", [](auto& c) { c.InstallAppWithProgress = nullptr; },
       "journey: local package installer is not configured", false},
      {"no probe", [](auto& c) { c.Probe = nullptr; }, "journey: local package installer is not configured", false},
      {"app path fails",
       [](auto& c) { c.RunningAppPath = []() -> errors::Result<std::filesystem::path> { return std::unexpected(errors::New("x")); }; },
       "journey: running Quorvantide app is unavailable", false},
      {"empty app path",
       [](auto& c) { c.RunningAppPath = []() -> errors::Result<std::filesystem::path> { return std::filesystem::path(); }; },
       "journey: running Quorvantide app is unavailable", false},
      {"exit code 3", [this](auto&) { exit = {3, std::nullopt}; }, "journey: privileged package install failed", false},
      {"install error", [this](auto&) { exit = {0, errors::New("msiexec 1603")}; },
       "journey: privileged package install failed", false},
      {"receipt not written", [this](auto&) { receiptResult = std::unexpected(errors::New("read-only")); },
       "journey: install receipt could not be recorded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit and receipt cases change the fixture and not their config, so without this reset
    // they would leak into the next case.
    exit = {};
    receiptResult = errors::Ok();
    seen.clear();
    auto config = Config(observed);
    c.change(config);
    auto result = LocalPackageInstaller(config).InstallWithProgress(Ctx(), Record());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.want);
    // A refusal before the install leaves seen empty, and back() on an empty vector is undefined,
    // hence the first test.
    bool startup = !seen.empty() && seen.back().Phase == "zevko_startup";
    EXPECT_EQ(startup, c.reachesStartup);
  }
}

TEST_F(InstallerTest, WithoutProgressFunctionOrReceipt) {
  auto config = Config(std::make_shared<ObservedAt>(1, clock));
  // Config sets no InstallApp, which is why a missing progress function alone is refused in
  // Refusals. Here the plain function set below takes its place.
  config.InstallAppWithProgress = nullptr;
  int plain = 0;
  config.InstallApp = [&](const context::Context&, const std::filesystem::path&) {
    ++plain;
    return InstallExit{};
  };
  // The receipt function is optional, unlike the app path, the probe and an install function:
  // without it the run still succeeds.
  config.RecordInstall = nullptr;
  auto result = LocalPackageInstaller(config).InstallWithProgress(Ctx(), Record());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Stage, "confirming");
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(receipts, 0);
  ASSERT_EQ(seen.size(), 2u);
  // The plain function cannot report progress, so the installer gives this one report on its
  // behalf.
  EXPECT_EQ(seen[0], (OperationProgress{"application_installation", "running", "", false}));
  EXPECT_EQ(seen[1], (OperationProgress{"zevko_startup", "running", "", true}));
}

TEST(RunningAppPath, IsThisProgramsAbsolutePath) {
  auto path = runningAppPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(path->is_absolute());
  // This is the file name of the test program itself, so renaming that program means changing it
  // here.
  EXPECT_EQ(path->filename(), "journey_flow_test");
  EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace journey
