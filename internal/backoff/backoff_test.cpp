/*
 * Checks how Retry counts attempts, sizes its waits and picks the error it returns. Most tests
 * build a Fixture, whose clock, sleeper and random source go to Retry through Sources, so waits of
 * seconds pass in fake time and jitter is known in advance. The operations count their own
 * attempts, and the tests compare that count and the recorded sleeps with worked values. One test
 * uses the real sources instead, and one swaps in a sleeper that leaves the clock alone.
 */
#include "backoff/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"

namespace backoff {
namespace {

using namespace std::chrono_literals;
using context::testing::FakeClock;
using context::testing::FakeSleeper;
using Duration = std::chrono::nanoseconds;

// Gives the listed 64-bit draws in turn, then repeats the last one.
class DrawRandom final : public context::Random {
 public:
  explicit DrawRandom(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
  double Float64() override { return 0; }
  // The index stops at the last element, so a one-element list gives a constant draw. The list
  // must hold at least one value.
  std::uint64_t Uint64() override { return draws_[std::min(next_++, draws_.size() - 1)]; }

 private:
  std::vector<std::uint64_t> draws_;
  size_t next_ = 0;
};

// Retry masks a draw to 53 bits and multiplies by 2^-53, so 2^52 gives exactly 0.5.
constexpr std::uint64_t kHalf = std::uint64_t{1} << 52;             // u = 0.5
constexpr std::uint64_t kAlmostOne = (std::uint64_t{1} << 53) - 1;  // largest u below 1
constexpr std::uint64_t kHighBits = 0xFFE0000000000000;             // above the 53 bits used

struct Fixture {
  // Declared first because the sleeper and the context are initialized from it; sharing one clock
  // lets sleeps count against budgets and deadlines.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  std::shared_ptr<DrawRandom> random;
  context::Context ctx = context::Context::WithClock(clock);
  int attempts = 0;

  // The default draw of 0 adds no jitter, whatever the config's Jitter is.
  explicit Fixture(std::vector<std::uint64_t> draws = {0}) : random(std::make_shared<DrawRandom>(draws)) {}
  Sources sources() const { return {clock, sleeper, random}; }
  std::vector<std::chrono::milliseconds> sleeps_ms() const {
    std::vector<std::chrono::milliseconds> out;
    // Cuts to whole milliseconds; a test that cares about single nanoseconds reads
    // sleeper->sleeps() directly.
    for (Duration d : sleeper->sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return out;
  }
};

inline const errors::Error ErrDial = errors::New("dial failed");

std::vector<std::chrono::milliseconds> Ms(std::vector<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// Every case ends on its budget, so there is one wait fewer than attempts. With jitter 1 and u =
// 0.5, delays of 200, 400 and 800 ms give waits of 300, 600 and 1200 ms: growth starts from the
// plain delay. The next wait would be 2400 ms, and 2100 + 2400 passes 2200, so the fourth attempt
// is the last.
TEST(RetryTest, WaitsAndAttemptsUntilTheBudget) {
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::uint64_t> draws;
    Duration op_takes;  // fake time each attempt spends
    int attempts;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"growth capped at the bound; 11.4 s + 1 s reaches 12 s",
       {.InitialDelay = 200ms, .MaxDelay = 1s, .Multiplier = 2, .Jitter = 0, .TotalBudget = 12s},
       {0},
       0ms,
       14,
       Ms({200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000})},
      {"200 ms after 200 ms reaches 250 ms",
       {.InitialDelay = 200ms, .MaxDelay = 200ms, .Multiplier = 1, .Jitter = 0, .TotalBudget = 250ms},
       {0},
       0ms,
       2,
       Ms({200})},
      {"a multiplier below 1 counts as 1",
       {.InitialDelay = 200ms, .MaxDelay = 0ms, .Multiplier = 0.5, .Jitter = 0, .TotalBudget = 1s},
       {0},
       0ms,
       5,
       Ms({200, 200, 200, 200})},
      {"time spent in the operation counts against the budget",
       {.InitialDelay = 100ms, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = 0, .TotalBudget = 1s},
       {0},
       150ms,
       4,
       Ms({100, 100, 100})},
      {"an initial delay of 0 never grows",
       {.InitialDelay = 0ms, .MaxDelay = 0ms, .Multiplier = 2, .Jitter = 0, .TotalBudget = 100ms},
       {0},
       10ms,
       10,
       Ms({0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"jitter lengthens a wait but not the next delay",
       {.InitialDelay = 200ms, .MaxDelay = 0ms, .Multiplier = 2, .Jitter = 1, .TotalBudget = 2200ms},
       {kHalf},
       0ms,
       4,
       Ms({300, 600, 1200})},
      {"only the low 53 bits of a draw count",
       {.InitialDelay = 200ms, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = 0.5, .TotalBudget = 600ms},
       {kHighBits | kHalf},
       0ms,
       3,
       Ms({250, 250})},
      {"a bounded wait carries no jitter",
       {.InitialDelay = 200ms, .MaxDelay = 250ms, .Multiplier = 1, .Jitter = 1, .TotalBudget = 1s},
       {kHalf},
       0ms,
       4,
       Ms({250, 250, 250})},
      {"a negative jitter is none",
       {.InitialDelay = 100ms, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = -1, .TotalBudget = 250ms},
       {kAlmostOne},
       0ms,
       3,
       Ms({100, 100})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.draws);
    std::vector<errors::Error> returned;
    auto result = Retry(
        f.ctx,
        [&]() -> errors::Result<void> {
          // Moves the clock inside the attempt, as a slow operation would. With 150 ms per attempt
          // and 100 ms waits, 900 ms have passed after the fourth attempt, and another 100 ms
          // would reach the 1 s budget.
          f.clock->Advance(c.op_takes);
          // A new error per attempt, so the check below can tell the last one from those before
          // it.
          returned.push_back(errors::Errorf("attempt %d: %w", ++f.attempts, ErrDial));
          return returned.back();
        },
        c.cfg, f.sources());
    EXPECT_EQ(f.attempts, c.attempts);
    EXPECT_EQ(f.sleeps_ms(), c.waits);
    ASSERT_FALSE(result.has_value());
    // Exactly the last attempt's error, not a wrap of it.
    EXPECT_TRUE(result.error() == returned.back());
  }
}

// One failure and then a success gives exactly one wait to look at. For the largest draw the extra
// is just under 200,000,000 ns and is truncated to 199,999,999, so the wait is 399,999,999 ns. The
// high-bits draw is masked to 0 and adds nothing.
TEST(RetryTest, JitteredWaitStaysBelowTwiceTheDelay) {
  struct Case {
    std::uint64_t draw;
    Duration want;
  } cases[] = {
      {0, 200ms},
      {kHalf, 300ms},
      {kAlmostOne, 399'999'999ns},
      {kHighBits, 200ms},
  };
  for (const Case& c : cases) {
    Fixture f({c.draw});
    auto result = Retry(
        f.ctx, [&]() -> errors::Result<void> { return ++f.attempts < 2 ? errors::Result<void>(ErrDial) : errors::Ok(); },
        {.InitialDelay = 200ms, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = 1, .TotalBudget = 0ms}, f.sources());
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(f.sleeper->sleeps(), std::vector<Duration>{c.want}) << c.draw;
  }
}

TEST(RetryTest, StopsAtTheFirstSuccess) {
  Fixture f;
  // A budget of 0 sets no limit, so success alone ends this retry; three failures leave the waits
  // 100, 200 and 400 ms.
  auto result = Retry(
      f.ctx, [&]() -> errors::Result<void> { return ++f.attempts < 4 ? errors::Result<void>(ErrDial) : errors::Ok(); },
      {.InitialDelay = 100ms, .MaxDelay = 0ms, .Multiplier = 2, .Jitter = 0, .TotalBudget = 0ms}, f.sources());
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(f.attempts, 4);
  EXPECT_EQ(f.sleeps_ms(), Ms({100, 200, 400}));
}

// Retry looks at the context only through the sleeper, which decides these results. With 1 s
// waits, a deadline at 2.5 s falls in the third wait, after three attempts. In the last case the
// first wait would already reach the 1 s budget, so Retry returns the attempt's error before it
// sleeps and the cancellation is not seen.
TEST(RetryTest, EndedContext) {
  const Config cfg{.InitialDelay = 1s, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = 0, .TotalBudget = 0ms};
  struct Case {
    const char* name;
    // Counted from 1, so -1 matches no sleep and leaves the ending to the deadline.
    int cancel_after_sleeps;  // 0: canceled before Retry starts
    Duration timeout;         // 0: no deadline
    Config cfg;
    int succeed_at;  // attempt that succeeds; 0: none does
    int attempts;
    std::optional<errors::Error> want;  // nullopt: success; else identity
  } cases[] = {
      {"canceled during the second wait", 2, 0ms, cfg, 0, 2, context::Canceled},
      {"deadline passes during a wait", -1, 2500ms, cfg, 0, 3, context::DeadlineExceeded},
      {"canceled before: still one attempt, its success counts", 0, 0ms, cfg, 1, 1, std::nullopt},
      {"canceled before: the wait gives the context's error", 0, 0ms, cfg, 0, 1, context::Canceled},
      {"canceled before: no wait within the budget gives the attempt's error", 0, 0ms,
       Config{.InitialDelay = 1s, .MaxDelay = 0ms, .Multiplier = 1, .Jitter = 0, .TotalBudget = 1s}, 0, 1, ErrDial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Derived from the fixture's context, so the timeout runs on the fake clock.
    auto [ctx, cancel] = c.timeout > 0ms ? context::WithTimeout(f.ctx, c.timeout) : context::WithCancel(f.ctx);
    if (c.cancel_after_sleeps == 0) cancel();
    int sleeps = 0;
    f.sleeper->OnSleep([&, cancel = cancel] {
      if (++sleeps == c.cancel_after_sleeps) cancel();
    });
    auto result = Retry(
        ctx,
        [&]() -> errors::Result<void> {
          // The count is raised before it is compared, so a succeed_at of 0 never matches.
          return ++f.attempts == c.succeed_at ? errors::Ok() : errors::Result<void>(ErrDial);
        },
        c.cfg, f.sources());
    EXPECT_EQ(f.attempts, c.attempts);
    if (!c.want) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error() == *c.want) << result.error().Message();
  }
}

// The real sleeper, the monotonic clock and the system random source: a
// cancel from another thread ends a wait of the largest duration.
TEST(RetryTest, CancelFromAnotherThreadEndsARealWait) {
  // No Sources are passed, so Retry falls back to the real ones. Jitter on the largest duration
  // saturates, which keeps the wait at that maximum; only the cancel can end it.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::atomic<int> attempts = 0;
  std::thread canceller;
  auto result = Retry(
      ctx,
      [&, cancel = cancel]() -> errors::Result<void> {
        // Started from the first attempt, so the cancel may arrive just before the wait or during
        // it; the expected result is the same.
        if (++attempts == 1) canceller = std::thread(cancel);
        return ErrDial;
      },
      {.InitialDelay = Duration::max(), .MaxDelay = 0ms, .Multiplier = 2, .Jitter = 0.5, .TotalBudget = 0ms});
  // The operation runs at least once, so the thread has been started and can be joined.
  canceller.join();
  EXPECT_EQ(attempts.load(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == context::Canceled);
}

// Records waits without moving any clock, so that waits near the largest
// duration can be looked at.
class RecordingSleeper final : public context::Sleeper {
 public:
  errors::Result<void> Sleep(const context::Context& ctx, Duration d) override {
    sleeps.push_back(d);
    // Succeeds while the context is live, so Retry goes straight on to its next attempt.
    return ctx.Err();
  }
  std::vector<Duration> sleeps;
};

TEST(RetryTest, HugeFactorsSaturateInsteadOfOverflowing) {
  // The draw must not be 0: the delay times 1e300 is infinite as a double, and infinity times 0 is
  // NaN, which Retry counts as no extra. With this draw the extra stays infinite and saturates.
  Fixture f({kAlmostOne});
  auto sleeper = std::make_shared<RecordingSleeper>();
  auto result = Retry(
      f.ctx, [&]() -> errors::Result<void> { return ++f.attempts < 4 ? errors::Result<void>(ErrDial) : errors::Ok(); },
      {.InitialDelay = Duration::max() / 2, .MaxDelay = 0ms, .Multiplier = 1e300, .Jitter = 1e300,
       .TotalBudget = 0ms},
      {f.clock, sleeper, f.random});
  EXPECT_TRUE(result.has_value());
  // The first wait saturates through jitter alone, from half the maximum; after it the delay
  // itself is at the maximum.
  EXPECT_EQ(sleeper->sleeps, std::vector<Duration>(3, Duration::max()));
}

}  // namespace
}  // namespace backoff
