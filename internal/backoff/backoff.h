// Retrying a failing operation with growing, bounded, jittered waits.
//
// Retry runs the operation at once and again after each failure, waiting
// longer each time up to a bound, until it succeeds, the next wait would
// reach the total budget, or the context ends during a wait. The context is
// consulted only while waiting: the operation always runs at least once and
// a success after the context ended is still a success. Retry keeps no
// state between calls; the clock, sleeper and random source may be
// replaced (see context/testing/fakes.h) so that long budgets test in
// milliseconds.
//
//   backoff::Config cfg{.InitialDelay = 200ms, .MaxDelay = 1s, .Multiplier = 2,
//                       .Jitter = 0, .TotalBudget = 12s};
//   auto r = backoff::Retry(ctx, [&] { return Dial(); }, cfg);
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace backoff {

// A plain value; no defaults beyond zero. Each caller fills what it needs.
struct Config {
  // Wait after the first failure, before jitter.
  std::chrono::nanoseconds InitialDelay{0};
  // Bound of every wait and of the growing delay; 0 or less: no bound.
  std::chrono::nanoseconds MaxDelay{0};
  // Growth of the delay after each failure; below 1 counts as 1.
  double Multiplier = 0;
  // Fraction of the delay that may be added at random; 0 or less: none.
  double Jitter = 0;
  // Limit of the whole retry from the first attempt; 0 or less: none.
  std::chrono::nanoseconds TotalBudget{0};
};

// Where Retry takes time, waits and chance from. An empty member means the
// real one: a monotonic clock, a sleeper that wakes early when the context
// ends, and the process-wide random source.
struct Sources {
  std::shared_ptr<const context::Clock> clock;
  std::shared_ptr<context::Sleeper> sleeper;
  std::shared_ptr<context::Random> random;
};

using Operation = std::function<errors::Result<void>()>;

// Success as soon as one attempt succeeds; the last attempt's error,
// unchanged, when the next wait would reach the budget; the context's own
// error (context::Canceled or context::DeadlineExceeded) when it ends
// during a wait.
errors::Result<void> Retry(const context::Context& ctx, const Operation& op, Config cfg,
                           const Sources& sources = {});

}  // namespace backoff
