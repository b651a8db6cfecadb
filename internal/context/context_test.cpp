/*
 * Exercises cancellation, inherited deadlines and blocking waits. The cases about long deadlines
 * move a fake clock by hand, so half an hour passes at once; the others run on the system clock
 * and keep their real waits short. Where a wait is allowed ten seconds, the context is expected to
 * end it long before.
 */
#include "context/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "context/testing/fakes.h"
#include "testsupport/waits.h"

namespace {

using namespace std::chrono_literals;
using context::testing::FakeClock;
using context::testing::FakeSleeper;

TEST(Context, BackgroundNeverEnds) {
  auto ctx = context::Context::Background();
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto root = context::Context::Background();
  auto [parent, cancel_parent] = context::WithCancel(root);
  auto [child, cancel_child] = context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(parent.Err().has_value());
  ASSERT_FALSE(grandchild.Err());
  // The grandchild was never canceled directly, so this error was handed down by the walk from
  // child.
  EXPECT_TRUE(errors::Is(grandchild.Err().error(), context::Canceled));
  cancel_parent();
  cancel_parent();  // twice is harmless
  auto [late, cancel_late] = context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto root = context::Context::WithClock(clock);
  auto [ctx, cancel] = context::WithTimeout(root, 30min);
  auto [inner, cancel_inner] = context::WithTimeout(ctx, 2h);
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline()) << "a child keeps the earlier deadline";
  clock->Advance(29min);
  EXPECT_FALSE(ctx.Done());
  // 29 and 1 minutes land exactly on the deadline, which must already count as ended.
  clock->Advance(1min);
  ASSERT_TRUE(inner.Done());
  EXPECT_TRUE(errors::Is(inner.Err().error(), context::DeadlineExceeded));
}

TEST(Context, FakeSleeperStopsAtTheDeadline) {
  auto clock = std::make_shared<FakeClock>();
  FakeSleeper sleeper(clock);
  auto [ctx, cancel] = context::WithTimeout(context::Context::WithClock(clock), 10s);
  auto start = clock->Now();
  EXPECT_TRUE(sleeper.Sleep(ctx, 4s).has_value());
  // At 4 s, another hour would pass the deadline, so the fake clock is set to 10 s and no further.
  auto r = sleeper.Sleep(ctx, 1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded));
  EXPECT_EQ(clock->Now() - start, 10s);
}

TEST(Context, RealWaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // The cancel comes only once the test's thread waits.
  std::atomic<bool> waiting{false};
  // The thread id is taken in the capture, which runs on the test's thread, so the helper watches
  // the thread that will block.
  std::thread t([&waiting, cancel = cancel, waiter = ::gettid()] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return waiting && testsupport::Blocked(waiter); }));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  waiting = true;
  EXPECT_TRUE(ctx.WaitFor(10s));
  // Half the allowed wait: a missed wakeup would use up the full 10 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Context, RealDeadlineEndsAWait) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 30ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(errors::Is(ctx.Err().error(), context::DeadlineExceeded));
}

}  // namespace
