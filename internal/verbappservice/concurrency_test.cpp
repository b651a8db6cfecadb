// The provider while its calls overlap: the single-flight refresh, a
// refresh or a check during a change, and rows that never wait for a verb.
// Fakes stop at gates; the tests wait for events, never for time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "context/testing/fakes.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/harness.h"

namespace verbappservice {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using Strings = std::vector<std::string>;

// The digest is derived from the version, so releases of different versions differ in both:
// "1.4.0" gives "sha256:1.4.0".
hubupdate::LatestRelease Latest(std::int64_t generation, std::string version) {
  hubupdate::LatestRelease r;
  r.Generation = generation;
  r.Version = std::move(version);
  r.Digest = "sha256:" + r.Version;
  return r;
}

// A clock that tells when it is next read: a waiter whose context has a
// deadline reads it while it waits.
class TellingClock final : public context::Clock {
 public:
  // Only the first read after Arm is reported. The time itself stands still at kStart, so a
  // deadline set from this clock does not pass while a test waits.
  context::Time Now() const override {
    std::lock_guard lock(mu_);
    if (armed_) {
      armed_ = false;
      read_ = true;
      cv_.notify_all();
    }
    return testing::kStart;
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // The 60s only bound a failing test; false means that no armed read came. Since read_ is not
  // reset, one clock can report one wait.
  bool WaitRead() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return read_; });
  }

 private:
  mutable std::mutex mu_;  // guards armed_ and read_
  mutable std::condition_variable cv_;
  mutable bool armed_ = false;
  mutable bool read_ = false;
};

// The first refresh is held inside its status verb while the second joins it. The gate may open
// only once the second is known to wait: opened earlier, the first could finish and the second
// would rightly run an observation of its own.
TEST(ProviderRefreshFlight, TwoRefreshesRunOneObservation) {
  Harness h;
  h.runner->statusGate.Close();
  auto first = std::async(std::launch::async, [&] { return h.provider->Refresh(h.Ctx()); });
  ASSERT_TRUE(h.runner->statusGate.WaitArrived());

  auto clock = std::make_shared<TellingClock>();
  auto [waiting, cancel] = context::WithTimeout(context::Context::WithClock(clock), 1h);
  // Armed after the deadline is set, because setting it needs the time too and that read would
  // pass for the waiting.
  clock->Arm();
  auto second = std::async(std::launch::async, [&, ctx = waiting] { return h.provider->Refresh(ctx); });
  ASSERT_TRUE(clock->WaitRead()) << "the second refresh never waited";
  h.runner->statusGate.Open();

  auto a = first.get();
  auto b = second.get();
  cancel();
  // One status and one version for two refreshes: the second ran no verb and took the first one's
  // row.
  EXPECT_EQ(h.runner->log.Calls(), (Strings{"status", "version"}));
  EXPECT_EQ(a.State, "installed-active");
  EXPECT_EQ(b, a);
}

TEST(ProviderRefreshFlight, AWaiterLeavesWhenItsContextEnds) {
  Harness h;
  h.runner->statusGate.Close();
  auto first = std::async(std::launch::async, [&] { return h.provider->Refresh(h.Ctx()); });
  ASSERT_TRUE(h.runner->statusGate.WaitArrived());
  // The context has ended before Refresh is called, so the test needs no timing to catch the
  // waiter in the act. The waiter gets the row as it stands, and the observation it leaves still
  // completes for the first caller.
  auto [ended, cancel] = context::WithCancel(h.Ctx());
  cancel();
  auto row = h.provider->Refresh(ended);
  EXPECT_EQ(row.Truth, "unknown");
  h.runner->statusGate.Open();
  EXPECT_EQ(first.get().Truth, "known");
}

TEST(ProviderDuringAChange, RefreshAndASecondInstallAnswerAtOnce) {
  Harness h;
  h.installed = false;
  h.installer->gate.Close();
  auto install = std::async(std::launch::async, [&] { return h.provider->Install(h.Ctx()); });
  ASSERT_TRUE(h.installer->gate.WaitArrived());
  // Taken once the install has reached the installer, so that verbs it ran on the way there are
  // not blamed on the calls below.
  const auto before = h.runner->log.Calls();

  auto row = h.provider->Refresh(h.Ctx());
  EXPECT_TRUE(row.Busy);
  EXPECT_EQ(row.State, "installing");
  EXPECT_EQ(row.Actions, producthub::ActionAvailability{});
  row = h.provider->Install(h.Ctx());
  EXPECT_TRUE(row.Busy);
  // The second install finds the change running and returns the current row before it asks for the
  // lease; asking would have recorded a busy failure here.
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_EQ(h.runner->log.Calls(), before);
  EXPECT_EQ(h.installer->log.Calls(), (Strings{"saxel production [ ]"}));

  h.installer->gate.Open();
  EXPECT_EQ(install.get().FailureKind, "installation-failed");
}

TEST(ProviderDuringAChange, SnapshotNeverWaitsForAVerbOrTheLock) {
  Harness h;
  h.runner->statusGate.Close();
  auto refresh = std::async(std::launch::async, [&] { return h.provider->Refresh(h.Ctx()); });
  ASSERT_TRUE(h.runner->statusGate.WaitArrived());
  // Another app's lease is held as well, so both things a row could wait for, the verb and the
  // lock, are taken while the rows are read.
  auto corvinel = h.lock.AcquireFor("corvinel");
  ASSERT_TRUE(corvinel.has_value());

  auto rows = std::async(std::launch::async, [&] {
    auto first = h.provider->Snapshot();
    auto check = h.provider->StartLatestCheck();
    return std::pair(first, check);
  });
  if (rows.wait_for(60s) != std::future_status::ready) {
    // A future from std::async waits for its task when destroyed, so the gate must open before
    // FAIL returns or the test would hang instead of failing.
    h.runner->statusGate.Open();
    FAIL() << "Snapshot waited for the held verb";
  }
  auto [first, check] = rows.get();
  EXPECT_EQ(first.Truth, "unknown");
  // A refresh is no change: it leaves the row unknown until it ends, but not busy.
  EXPECT_FALSE(first.Busy);
  EXPECT_EQ(check.LatestCheck, "checking");

  h.previewer->SetLatest(Latest(3, "1.2.0"));
  h.runner->statusGate.Open();
  EXPECT_EQ(refresh.get().Truth, "known");
  ASSERT_TRUE(h.provider->waitLatestCheckIdle(60s));
  ASSERT_TRUE(corvinel->Release().has_value());
}

// The check is held at the previewer while a change comes between its question and its answer. In
// the third case nothing runs any more when the answer arrives, so the running flag alone could
// not tell; begin also raises st_.gen, which stays raised after the change ends.
TEST(ProviderLatestCheck, ResultsOvertakenByAChangeAreDropped) {
  enum class Meanwhile { kNothing, kAChangeRuns, kAChangeRanAndEnded };
  struct Case {
    const char* why;
    Meanwhile meanwhile;
    const char* available;
  } cases[] = {
      {"nothing happened", Meanwhile::kNothing, "1.4.0"},
      {"a change runs when the answer comes", Meanwhile::kAChangeRuns, ""},
      {"a change began and ended before the answer came", Meanwhile::kAChangeRanAndEnded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.installed = false;
    h.provider->Refresh(h.Ctx());
    h.previewer->SetLatest(Latest(9, "1.4.0"));
    h.previewer->gate.Close();
    EXPECT_EQ(h.provider->StartLatestCheck().LatestCheck, "checking");
    // The question must be out before the change begins, or the change would not overtake it.
    ASSERT_TRUE(h.previewer->gate.WaitArrived());

    std::future<producthub::AppSnapshot> install;
    if (c.meanwhile == Meanwhile::kAChangeRuns) {
      h.installer->gate.Close();
      install = std::async(std::launch::async, [&] { return h.provider->Install(h.Ctx()); });
      ASSERT_TRUE(h.installer->gate.WaitArrived());
    } else if (c.meanwhile == Meanwhile::kAChangeRanAndEnded) {
      EXPECT_EQ(h.provider->Install(h.Ctx()).FailureKind, "installation-failed");
    }
    h.previewer->gate.Open();
    ASSERT_TRUE(h.provider->waitLatestCheckIdle(60s));
    EXPECT_EQ(h.provider->Snapshot().AvailableVersion, c.available);
    // Only the running case has a valid future. Its installer is released after the row was read,
    // so that the change spans the whole arrival of the answer.
    if (install.valid()) {
      h.installer->gate.Open();
      install.get();
    }
  }
}

// Generation 8 after 9 is dropped, while a second answer of generation 9 replaces the first. The
// first answer comes through CheckForUpdates and the later one through StartLatestCheck, so the
// rule has to hold across both ways of asking.
TEST(ProviderLatestCheck, AnOlderCatalogGenerationNeverReplacesANewer) {
  struct Case {
    const char* why;
    hubupdate::LatestRelease later;
    const char* available;
  } cases[] = {
      {"an older generation", Latest(8, "1.3.5"), "1.4.0"},
      {"the same generation", Latest(9, "1.4.1"), "1.4.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.previewer->SetLatest(Latest(9, "1.4.0"));
    ASSERT_EQ(h.provider->CheckForUpdates(h.Ctx()).AvailableVersion, "1.4.0");
    h.previewer->SetLatest(c.later);
    h.provider->StartLatestCheck();
    ASSERT_TRUE(h.provider->waitLatestCheckIdle(60s));
    EXPECT_EQ(h.provider->Snapshot().AvailableVersion, c.available);
  }
}

TEST(ProviderLatestCheck, AtMostOneAndNoneDuringAChange) {
  Harness h;
  h.previewer->SetLatest(Latest(9, "1.4.0"));
  h.previewer->gate.Close();
  h.provider->StartLatestCheck();
  ASSERT_TRUE(h.previewer->gate.WaitArrived());
  // The first check is still held, so this call reports it and asks nothing new; the log below has
  // a single question.
  EXPECT_EQ(h.provider->StartLatestCheck().LatestCheck, "checking");
  h.previewer->gate.Open();
  ASSERT_TRUE(h.provider->waitLatestCheckIdle(60s));
  EXPECT_EQ(h.previewerAsked.Calls(), (Strings{"saxel production"}));

  Harness changing;
  changing.installed = false;
  changing.installer->gate.Close();
  auto install = std::async(std::launch::async, [&] { return changing.provider->Install(changing.Ctx()); });
  ASSERT_TRUE(changing.installer->gate.WaitArrived());
  // During a change the row stays "unknown" instead of "checking", since no check was started that
  // could ever settle it.
  EXPECT_EQ(changing.provider->StartLatestCheck().LatestCheck, "unknown");
  changing.installer->gate.Open();
  install.get();
  EXPECT_TRUE(changing.previewerAsked.Calls().empty());
}

// When the thread cannot start, the "checking" mark has to be taken back, or the row would show a
// check that nobody ends. Waiting 0s proves that none is pending.
TEST(ProviderLatestCheck, ATaskThatCannotBeMadeLeavesNoCheckBehind) {
  Harness h(zevkomutation::Coordinator(std::filesystem::path()), context::testing::RefusingThreads({1}));
  auto row = h.provider->StartLatestCheck();
  EXPECT_EQ(row.LatestCheck, "unknown");
  EXPECT_TRUE(h.provider->waitLatestCheckIdle(0s));
  EXPECT_EQ(h.Lines(),
            (Strings{"quorvantide: saxel release check not started: thread start refused: Resource temporarily "
                     "unavailable"}));
}

TEST(ProviderLatestCheck, KeepsTheProviderAliveWhileItRuns) {
  // Fulfilled by the thread after the task is destroyed, not merely after it returns, so the last
  // look at the weak pointer does not race with the task's captures.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  context::ThreadStarter threads = [ended](std::function<void()> task) {
    return std::thread([ended, task = std::move(task)]() mutable {
      {
        // Moved into a local of the inner block, so that the captures die at its brace; left in
        // the lambda they would outlive set_value.
        auto run = std::move(task);
        run();
      }  // the task's hold on the provider is gone here
      ended->set_value();
    });
  };
  Harness h(zevkomutation::Coordinator(std::filesystem::path()), threads);
  h.previewer->SetLatest(Latest(9, "1.4.0"));
  h.previewer->gate.Close();
  std::weak_ptr<Provider> weak = h.provider;
  h.provider->StartLatestCheck();
  ASSERT_TRUE(h.previewer->gate.WaitArrived());
  // Drops the test's own reference while the check is held at the gate, so what keeps the provider
  // alive now is the running task.
  h.provider.reset();
  EXPECT_FALSE(weak.expired());
  h.previewer->gate.Open();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace verbappservice
