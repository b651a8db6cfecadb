// Cancellation, deadlines and the injectable sources of time, chance and
// threads.
//
// A Context is a cheap handle on a shared node. Canceling a context cancels
// every context derived from it; a deadline ends it once its clock passes
// the deadline. The clock, the sleeper and the random source are interfaces
// so that thirty-minute paths run in milliseconds in tests, and the thread
// starter lets a test refuse a thread as a system out of threads does (see
// context/testing/fakes.h). A Context never ends by itself on the real
// clock unless a deadline was set.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(10));
//   if (auto err = ctx.Err(); !err) return err.error();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "seam/errors/errors.h"

namespace context {

using Duration = std::chrono::nanoseconds;
// Wall-clock time; deadlines and RFC 3339 stamps share it.
using Time = std::chrono::time_point<std::chrono::system_clock, Duration>;

inline const errors::Error Canceled = errors::New("context canceled");
inline const errors::Error DeadlineExceeded = errors::New("context deadline exceeded");

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class Context;

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits d, or less when ctx ends first; gives ctx's error in that case.
  virtual errors::Result<void> Sleep(const Context& ctx, Duration d) = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // A value in [0, 1).
  virtual double Float64() = 0;
  virtual std::uint64_t Uint64() = 0;
};

std::shared_ptr<const Clock> SystemClock();
std::shared_ptr<Sleeper> RealSleeper();
// A process-wide pseudo-random source seeded from the system; thread-safe.
std::shared_ptr<Random> SystemRandom();

// Starts a thread running the function, or throws std::system_error when
// none can be made, as the std::thread constructor does. A service that
// starts tasks takes one so that tests can refuse a start.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
ThreadStarter SystemThreads();

namespace detail {
struct Node;
}

class Context {
 public:
  // Never canceled; the system clock.
  static Context Background();
  // Never canceled; the given clock decides when deadlines pass.
  static Context WithClock(std::shared_ptr<const Clock> clock);

  // Ok while the context runs; Canceled or DeadlineExceeded once it ended.
  errors::Result<void> Err() const;
  bool Done() const { return !Err(); }
  std::optional<Time> Deadline() const;
  const Clock& clock() const;
  std::shared_ptr<const Clock> shared_clock() const;

  // Blocks for at most d of real time; true when the context has ended.
  bool WaitFor(Duration d) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Time);
  explicit Context(std::shared_ptr<detail::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::Node> node_;
};

// The cancel function may be called many times and from any thread.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout);

}  // namespace context
