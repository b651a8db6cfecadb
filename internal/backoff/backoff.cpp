#include "backoff/backoff.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace backoff {

namespace {

using Duration = std::chrono::nanoseconds;
using Rep = Duration::rep;

// Only differences of its readings are used, so the steady clock's epoch
// standing in for the wall clock's does no harm.
class MonotonicClock final : public context::Clock {
 public:
  context::Time Now() const override {
    return context::Time(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
};

// Truncates toward zero; out-of-range values saturate instead of being
// undefined, and NaN (0 times an infinite factor) counts as 0.
Duration ToDuration(double ns) {
  if (std::isnan(ns)) return Duration(0);
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (ns >= kMax) return Duration::max();
  if (ns <= -kMax) return Duration::min();
  return Duration(static_cast<Rep>(ns));
}

Duration SaturatingAdd(Duration a, Duration b) {
  Rep sum;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

// Uniform in [0, 1) from the low 53 bits of one 64-bit draw.
double Unit(context::Random& random) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 53) - 1;
  return static_cast<double>(random.Uint64() & kMask) * 0x1p-53;
}

}  // namespace

errors::Result<void> Retry(const context::Context& ctx, const Operation& op, Config cfg, const Sources& sources) {
  static const auto monotonic = std::make_shared<const MonotonicClock>();
  const context::Clock& clock = sources.clock ? *sources.clock : *monotonic;
  context::Sleeper& sleeper = sources.sleeper ? *sources.sleeper : *context::RealSleeper();
  context::Random& random = sources.random ? *sources.random : *context::SystemRandom();

  // Written so that NaN also counts as 1.
  const double m = cfg.Multiplier >= 1 ? cfg.Multiplier : 1;
  const context::Time start = clock.Now();
  Duration delay = cfg.InitialDelay;
  while (true) {
    errors::Result<void> attempt = op();
    if (attempt) return errors::Ok();

    Duration wait = delay;
    if (cfg.Jitter > 0) {
      double extra = static_cast<double>(delay.count()) * cfg.Jitter * Unit(random);
      wait = SaturatingAdd(delay, ToDuration(extra));
    }
    Duration next = ToDuration(static_cast<double>(delay.count()) * m);
    if (cfg.MaxDelay > Duration(0)) {
      next = std::min(next, cfg.MaxDelay);
      wait = std::min(wait, cfg.MaxDelay);
    }
    if (cfg.TotalBudget > Duration(0)) {
      Duration elapsed = clock.Now() - start;
      if (SaturatingAdd(elapsed, wait) >= cfg.TotalBudget) return attempt;
    }
    // A negative wait (from a negative initial delay) is no wait at all.
    if (auto slept = sleeper.Sleep(ctx, std::max(wait, Duration(0))); !slept) return slept;
    delay = next;
  }
}

}  // namespace backoff
