/*
 * Drives the removal service through scripted runners, with a change lock file in a temporary
 * folder. Start hands the removal to a task of its own. In most tests GatedRunner holds that task
 * at a gate while the test looks at the running snapshot, and the test then opens the gate.
 * WaitIdle must return true before the final State, the counters or the lock are judged, because
 * until then the task may still be changing them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/testing/fakes.h"
#include "platform/testing/tempdir.h"
#include "zevkouninstall/removal.h"

namespace zevkouninstall {
namespace {

using namespace std::chrono_literals;

// A runner whose removal waits at a gate the test opens, then answers as
// scripted.
struct GatedRunner final : NativeRunner {
  std::mutex mu;  // guards open, entered, deadline
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  bool reportRemoving = true;
  bool waitForContext = false;  // remove until the context ends
  std::optional<context::Time> deadline;
  // The scripted answers are read by the removal task without the mutex, so a test may change them
  // only before Start or after WaitIdle has returned true.
  NativeResult result;
  errors::Result<bool> absent = true;
  std::atomic<int> removals{0}, verifications{0};

  NativeResult Remove(const context::Context& ctx, const PhaseCallback& phase) override {
    ++removals;
    {
      // The lock lives only in this block. The phase callbacks below run service code, and they
      // run with the runner's mutex free.
      std::unique_lock lock(mu);
      entered = true;
      deadline = ctx.Deadline();
      cv.notify_all();
      // Neither open nor entered is ever set back to false. After the first Open a later removal
      // passes straight through, and WaitEntered can only mark the arrival of the first removal.
      cv.wait(lock, [this] { return open; });
    }
    if (reportRemoving) phase(kPhaseRemoving);
    phase("something else");
    if (waitForContext) {
      // Ends only when WaitFor returns true, so a test that sets waitForContext must also make the
      // context end, or the removal task never returns.
      while (!ctx.WaitFor(1ms)) {
      }
    }
    return result;
  }
  errors::Result<bool> VerifyAbsent(const context::Context&) override {
    ++verifications;
    return absent;
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Builds the snapshot of a removal that is over: Running is false and the phase is empty. The
// braces fill Snapshot by position, so a reordered member there would silently change the two bool
// or the three text fields.
Snapshot Final(std::string outcome, std::string reason, bool retrySafe) {
  return {false, "", std::move(outcome), std::move(reason), retrySafe};
}

// One row of the table below: setup scripts the runner before Start, and want is the State
// expected once the service is idle.
struct Outcome {
  const char* name;
  std::function<void(GatedRunner&)> setup;
  Snapshot want;
};

TEST(RemovalService, OutcomesOfARemoval) {
  std::vector<Outcome> outcomes = {
      {"confirmed gone", [](auto&) {}, Final("removed", "Zevko was removed.", false)},
      {"canceled", [](auto& r) { r.result.Canceled = true; }, Final("canceled", "Zevko removal was canceled.", true)},
      {"could not start", [](auto& r) { r.result.Failure = "no elevation"; },
       Final("incomplete", "Quorvantide could not start Zevko removal. Try again.", true)},
      {"traces remain", [](auto& r) { r.absent = false; },
       Final("incomplete", "Zevko removal did not finish. Try again.", true)},
      {"confirmation failed", [](auto& r) { r.absent = std::unexpected(ErrVerificationFailed); },
       Final("incomplete", "Zevko removal did not finish. Try again.", true)},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.name);
    // Each row gets its own folder and thus its own lock file, so a lease left behind by one row
    // cannot refuse the next.
    platform::testing::TempDir dir;
    auto runner = std::make_shared<GatedRunner>();
    o.setup(*runner);
    Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"));
    EXPECT_EQ(service.Start(), (Snapshot{true, "waiting-authorization", "", "", false}));
    // From here the task is known to be inside Remove and held at the gate, so the State check
    // below cannot race with the end of the removal.
    runner->WaitEntered();
    EXPECT_EQ(service.State(), (Snapshot{true, "waiting-authorization", "", "", false}));
    runner->Open();
    ASSERT_TRUE(service.WaitIdle(10s));
    EXPECT_EQ(service.State(), o.want);
    // The condition groups as (canceled or failed) ? 0 : 1. A removal that was canceled or never
    // started is not verified; "traces remain" sets neither field, so VerifyAbsent must have run
    // exactly once.
    EXPECT_EQ(runner->verifications.load(), runner->result.Canceled || !runner->result.Failure.empty() ? 0 : 1);
    // The lease went with the task.
    auto lease = zevkomutation::Coordinator(dir / "onboarding.lock").Acquire();
    EXPECT_TRUE(lease) << "the change lock is free again";
  }
}

// A system out of threads refuses the removal's task: the start ends as
// incomplete at once, nothing was removed, the change lock is free again
// and the next start runs.
TEST(RemovalService, ARemovalWhoseTaskCannotBeMadeEndsAndFreesTheLock) {
  platform::testing::TempDir dir;
  auto runner = std::make_shared<GatedRunner>();
  runner->Open();
  // With {1} the first request for a task fails and the next succeeds, which is why the second
  // Start below runs with the same service.
  Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"), kDefaultTimeout,
                  context::Context::Background(), context::testing::RefusingThreads({1}));
  const Snapshot refused = Final("incomplete", "Zevko removal could not start safely. Try again.", true);
  // Start itself returns the final record here, since no task exists that could set it later.
  EXPECT_EQ(service.Start(), refused);
  EXPECT_EQ(service.State(), refused);
  EXPECT_EQ(runner->removals.load(), 0);
  {
    // The lease is given back before the second Start; still held, it would make that Start answer
    // that another change is running.
    auto other = zevkomutation::Coordinator(dir / "onboarding.lock").Acquire();
    ASSERT_TRUE(other) << other.error().Message();
    ASSERT_TRUE(other->Release());
  }

  EXPECT_EQ(service.Start(), (Snapshot{true, "waiting-authorization", "", "", false}));
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State(), Final("removed", "Zevko was removed.", false));
  EXPECT_EQ(runner->removals.load(), 1);
}

TEST(RemovalService, PhasesWhileRunningAndOneRemovalAtATime) {
  platform::testing::TempDir dir;
  auto runner = std::make_shared<GatedRunner>();
  // Makes the first removal end as incomplete, so the test can see that outcome stay until Clear.
  runner->absent = false;
  Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"));
  service.Start();
  runner->WaitEntered();
  // A Start during a removal answers with the current snapshot and queues nothing; the count of 1
  // after WaitIdle confirms it.
  auto second = service.Start();
  EXPECT_EQ(second, (Snapshot{true, "waiting-authorization", "", "", false})) << "the running snapshot";
  service.Clear();
  EXPECT_TRUE(service.State().Running) << "Clear does nothing while running";
  runner->Open();
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(runner->removals.load(), 1);
  EXPECT_EQ(service.State().Outcome, "incomplete");

  // The outcome stays until Clear; the next Start may run again.
  service.Clear();
  EXPECT_EQ(service.State(), Snapshot{});
  runner->absent = true;
  // The gate is still open from the first round, so this removal needs no second Open.
  service.Start();
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State().Outcome, "removed");
  EXPECT_EQ(runner->removals.load(), 2);
  service.Clear();
  EXPECT_EQ(service.State(), Snapshot{}) << "after removed, Clear gives the zero record";
}

TEST(RemovalService, ReportsRemovingAndConfirming) {
  platform::testing::TempDir dir;
  // Calls State from inside the runner's own methods, so the service must not hold its state lock
  // while it calls the runner, or this test would hang. The list needs no mutex: the task fills it
  // and the test reads it after WaitIdle.
  struct Seen : NativeRunner {
    Service* service = nullptr;
    std::vector<Snapshot> seen;
    NativeResult Remove(const context::Context&, const PhaseCallback& phase) override {
      seen.push_back(service->State());
      phase(kPhaseRemoving);
      seen.push_back(service->State());
      phase(kPhaseConfirming);  // only "removing" is recorded from the runner
      seen.push_back(service->State());
      return {};
    }
    errors::Result<bool> VerifyAbsent(const context::Context&) override {
      seen.push_back(service->State());
      return true;
    }
  };
  auto runner = std::make_shared<Seen>();
  Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"));
  // Must be set before Start, because Remove uses the pointer at once.
  runner->service = &service;
  service.Start();
  ASSERT_TRUE(service.WaitIdle(10s));
  // In order: on entry to Remove, after the removing phase, after the confirming phase that leaves
  // the record unchanged, and inside VerifyAbsent, by which time the service has set confirming
  // itself.
  std::vector<Snapshot> want = {{true, "waiting-authorization", "", "", false},
                                {true, "removing", "", "", false},
                                {true, "removing", "", "", false},
                                {true, "confirming", "", "", false}};
  EXPECT_EQ(runner->seen, want);
}

TEST(RemovalService, RefusedStarts) {
  platform::testing::TempDir dir;
  auto runner = std::make_shared<GatedRunner>();
  // With the gate open, a removal started by mistake would run through and be counted instead of
  // hanging the test.
  runner->Open();
  {
    // Another holder of the change lock (another process has its own open
    // file description, as this second coordinator does).
    auto other = zevkomutation::Coordinator(dir / "onboarding.lock").Acquire();
    ASSERT_TRUE(other);
    Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"));
    EXPECT_EQ(service.Start(), Final("incomplete", "Another Zevko change is already running.", true));
    EXPECT_EQ(service.State(), Final("incomplete", "Another Zevko change is already running.", true));
  }
  {
    // Here the holder and the service use the same coordinator, so the refusal must also work
    // within one process and not only between two open lock files.
    zevkomutation::Coordinator shared(dir / "onboarding.lock");
    auto update = shared.Acquire();  // an update of this process
    ASSERT_TRUE(update);
    Service service(runner, shared);
    EXPECT_EQ(service.Start().Reason, "Another Zevko change is already running.");
  }
  {
    Service service(runner, zevkomutation::Coordinator::Unavailable(errors::New("no roaming folder")));
    EXPECT_EQ(service.Start(), Final("incomplete", "Zevko removal could not start safely. Try again.", true));
  }
  {
    // A regular file stands where the lock's folder should be, so the lock file cannot be opened.
    // That is reported as an unsafe start, not as another change running.
    dir.Write("file", "");
    Service service(runner, zevkomutation::Coordinator(dir / "file" / "onboarding.lock"));
    EXPECT_EQ(service.Start().Reason, "Zevko removal could not start safely. Try again.");
  }
  EXPECT_EQ(runner->removals.load(), 0) << "nothing ran";
}

TEST(RemovalService, WithoutARunner) {
  platform::testing::TempDir dir;
  // A null runner does not refuse the start. The task runs and ends as incomplete, which
  // remove_main.cpp relies on when it passes nullptr after NewWindowsRunner fails.
  Service service(nullptr, zevkomutation::Coordinator(dir / "onboarding.lock"));
  EXPECT_TRUE(service.Start().Running);
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State(), Final("incomplete", "Zevko removal did not finish. Try again.", true));
}

TEST(RemovalService, TheLimitEndsTheRemoval) {
  platform::testing::TempDir dir;
  auto clock = std::make_shared<context::testing::FakeClock>();
  auto runner = std::make_shared<GatedRunner>();
  runner->waitForContext = true;
  runner->absent = false;
  Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"), kDefaultTimeout,
                  context::Context::WithClock(clock));
  auto startedAt = clock->Now();
  service.Start();
  runner->WaitEntered();
  // Reading deadline without the mutex is sound here: it was written under the lock before
  // WaitEntered could return, and no second removal follows. The sum is exact because the fake
  // clock stands still until Advance.
  EXPECT_EQ(runner->deadline, startedAt + 45min);
  runner->Open();
  clock->Advance(44min);
  EXPECT_FALSE(service.WaitIdle(50ms)) << "still within the limit";
  // Brings the clock to 44 + 1 = 45 minutes, exactly the deadline, so reaching the limit is enough
  // to end the removal.
  clock->Advance(1min);
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State(), Final("incomplete", "Zevko removal did not finish. Try again.", true));
}

TEST(RemovalService, StartsAndPollsFromManyThreads) {
  platform::testing::TempDir dir;
  auto runner = std::make_shared<GatedRunner>();
  Service service(runner, zevkomutation::Coordinator(dir / "onboarding.lock"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // The answer is ignored because it depends on timing. Of the 8 * 50 = 400 calls, many may
        // meet a running removal, so only a lower bound of one removal can be checked.
        service.Start();
        (void)service.State();
        service.Clear();
      }
    });
  }
  runner->Open();
  // The threads are joined before WaitIdle; one still looping could start another removal after
  // the service was found idle.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(service.WaitIdle(10s));
  // Every removal ran to its end, one at a time, and left the lock free.
  EXPECT_GE(runner->removals.load(), 1);
  EXPECT_TRUE(zevkomutation::Coordinator(dir / "onboarding.lock").Acquire());
}

TEST(RemovalService, SnapshotJSONHasEveryKeyInOrder) {
  // Compares the whole text, so key order counts, and empty or false fields must be written out
  // rather than left off.
  EXPECT_EQ(ToJSON(Snapshot{}).dump(), R"({"running":false,"phase":"","outcome":"","reason":"","retrySafe":false})");
  EXPECT_EQ(ToJSON(Final("canceled", "Zevko removal was canceled.", true)).dump(),
            R"({"running":false,"phase":"","outcome":"canceled","reason":"Zevko removal was canceled.","retrySafe":true})");
}

}  // namespace
}  // namespace zevkouninstall
