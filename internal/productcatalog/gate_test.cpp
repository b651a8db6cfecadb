/*
 * Tests when the operation gate lets an acceptance run. The single-threaded tests take a
 * generation, start or end operations or change the probe's answer, and compare what Allows and
 * RunIfUnchanged say with exact generation numbers. The last two use threads: one forces a Begin
 * to wait behind a running acceptance, the other mixes operations, probe changes and acceptances
 * and looks for any overlap.
 */
#include "productcatalog/gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/waits.h"

namespace productcatalog {
namespace {

// What happens between taking a generation and asking Allows with it.
enum class Step { kBegin, kEnd, kBusy, kIdle, kObserve };

// The two busy-and-back cases differ only in a gate call between the changes. With it the gate
// sees false, true, false and advances the generation twice; without it, it sees false both times
// and nothing has moved.
TEST(OperationGateTest, GenerationTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool allowed;
  };
  const Case cases[] = {
      {"nothing happened", {}, true},
      {"an operation began and still runs", {Step::kBegin}, false},
      {"an operation began and ended", {Step::kBegin, Step::kEnd}, false},
      {"the probe turned busy", {Step::kBusy}, false},
      {"the probe turned busy and back, seen by a gate call between",
       {Step::kBusy, Step::kObserve, Step::kIdle},
       false},
      {"the probe turned busy and back unseen", {Step::kBusy, Step::kIdle}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationGate gate;
    std::atomic<bool> busy{false};
    gate.SetBusyProbe([&] { return busy.load(); });
    std::function<void()> end;
    // Taken after the probe is set, so that a change from setting it could not count against the
    // case.
    std::uint64_t g = gate.Generation();
    for (Step s : c.steps) {
      switch (s) {
        case Step::kBegin: end = gate.Begin(); break;
        // Needs an earlier kBegin in the same case: until then end is empty, and calling an empty
        // std::function throws.
        case Step::kEnd: end(); break;
        case Step::kBusy: busy = true; break;
        case Step::kIdle: busy = false; break;
        case Step::kObserve: (void)gate.Generation(); break;
      }
    }
    EXPECT_EQ(gate.Allows(g), c.allowed);
    bool ran = false;
    // Asked with the same generation right after Allows, so both must reach the same verdict; a
    // refusal still carries an Ok result.
    auto [did_run, result] = gate.RunIfUnchanged(g, [&]() -> errors::Result<void> {
      ran = true;
      return errors::Ok();
    });
    EXPECT_EQ(did_run, c.allowed);
    EXPECT_EQ(ran, c.allowed);
    EXPECT_TRUE(result);
  }
}

// The generation goes from 0 to 2 with two begins, to 3 with the first end and to 4 with the
// second. The repeated calls of first must not lower the count of running operations, or the
// second would be lost from it.
TEST(OperationGateTest, EndFunctionActsOnce) {
  OperationGate gate;
  EXPECT_EQ(gate.Generation(), 0u);
  auto first = gate.Begin();
  auto second = gate.Begin();
  EXPECT_EQ(gate.Generation(), 2u);
  first();
  first();
  first();
  EXPECT_EQ(gate.Generation(), 3u);
  EXPECT_FALSE(gate.Allows(3)) << "the second operation still runs";
  second();
  EXPECT_EQ(gate.Generation(), 4u);
  EXPECT_TRUE(gate.Allows(4));
}

// Generation 1 is current after the first probe, yet Allows(1) is false because the probe says
// busy: a matching number alone is not enough.
TEST(OperationGateTest, SetBusyProbeObservesAtOnce) {
  OperationGate gate;
  gate.SetBusyProbe([] { return true; });
  EXPECT_EQ(gate.Generation(), 1u);
  EXPECT_FALSE(gate.Allows(1));
  gate.SetBusyProbe(nullptr);  // no probe: never busy, a change from busy
  EXPECT_EQ(gate.Generation(), 2u);
  EXPECT_TRUE(gate.Allows(2));
}

// The true in the pair says that the function ran, not that it succeeded; its error comes back
// separately.
TEST(OperationGateTest, RunIfUnchangedGivesTheFunctionsError) {
  OperationGate gate;
  const errors::Error failure = errors::New("write failed");
  auto [ran, result] = gate.RunIfUnchanged(gate.Generation(), [&]() -> errors::Result<void> { return failure; });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), failure));
}

// The end function shares ownership of the gate's state, mutex included, so it still has something
// to lock after the gate is destroyed.
TEST(OperationGateTest, EndFunctionOutlivesTheGate) {
  std::function<void()> end;
  {
    OperationGate gate;
    end = gate.Begin();
  }
  end();  // nothing to observe any more, and nothing to crash
  end();
}

// An operation whose Begin comes while an acceptance runs under the gate
// starts after the acceptance has written everything.
TEST(OperationGateTest, BeginWaitsForARunningAcceptance) {
  // Read here because gettid names the calling thread, and the acceptance thread needs to watch
  // this one.
  const pid_t test_thread = ::gettid();
  OperationGate gate;
  std::mutex mu;  // guards order
  std::vector<std::string> order;
  std::atomic<bool> entered{false};
  std::atomic<bool> beginning{false};
  std::thread acceptance([&] {
    auto [ran, result] = gate.RunIfUnchanged(gate.Generation(), [&]() -> errors::Result<void> {
      entered = true;
      // Written only once the operation's Begin waits (or has returned
      // and the test waits for this task).
      EXPECT_TRUE(testsupport::WaitUntil([&] { return beginning && testsupport::Blocked(test_thread); }));
      std::lock_guard lock(mu);
      order.push_back("written");
      return errors::Ok();
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(result);
  });
  while (!entered) std::this_thread::yield();
  // Set before Begin, since this thread can set nothing while it waits for the gate's mutex.
  beginning = true;
  auto end = gate.Begin();
  {
    std::lock_guard lock(mu);
    order.push_back("begun");
  }
  acceptance.join();
  end();
  // Needs no lock, as the join has ended the only other thread that touches order.
  EXPECT_EQ(order, (std::vector<std::string>{"written", "begun"}));
}

// Many tasks at once: operations begin and end, the probe flips, and
// acceptances run only while no operation is between its Begin and its
// end. Run under ThreadSanitizer in CI.
TEST(OperationGateTest, ConcurrentCallsNeverRunAnAcceptanceDuringAnOperation) {
  OperationGate gate;
  std::atomic<bool> busy{false};
  gate.SetBusyProbe([&] { return busy.load(); });
  std::atomic<int> operations{0};
  std::atomic<bool> accepting{false};
  std::atomic<int> accepted{0};
  std::atomic<bool> violation{false};
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        auto end = gate.Begin();
        // Raised after Begin returns and lowered before end is called, so the counter is above
        // zero only while the gate counts the operation as running. Any wider span would report
        // overlaps that the gate permits.
        ++operations;
        if (accepting) violation = true;
        std::this_thread::yield();
        --operations;
        end();
        end();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      busy = !busy;
      std::this_thread::yield();
    }
    // Leaves the probe idle, or the final Allows could be refused for being busy.
    busy = false;
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto g = gate.Generation();
        (void)gate.RunIfUnchanged(g, [&]() -> errors::Result<void> {
          accepting = true;
          if (operations != 0) violation = true;
          ++accepted;
          accepting = false;
          return errors::Ok();
        });
      }
    });
  }
  // The first three threads run a fixed number of rounds and finish by themselves; the others loop
  // until stop is set, so joining them earlier would never return.
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_FALSE(violation);
  EXPECT_TRUE(gate.Allows(gate.Generation())) << "every operation ended";
}

}  // namespace
}  // namespace productcatalog
