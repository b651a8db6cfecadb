// Fakes of the clock, sleeper, random source and thread starter for tests:
// time moves only when a test or the fake sleeper moves it.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "context/context.h"

namespace context::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  Time now_;
};

// Sleeps by moving the fake clock; a wait that would pass the context's
// deadline stops at the deadline, as a real wait would.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  errors::Result<void> Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    if (auto err = ctx.Err(); !err) return err;
    if (auto deadline = ctx.Deadline(); deadline && clock_->Now() + d >= *deadline) {
      clock_->Set(*deadline);
      return ctx.Err();
    }
    clock_->Advance(d);
    if (on_sleep_) on_sleep_();
    return ctx.Err();
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Runs after each completed sleep, for example to cancel mid-retry.
  void OnSleep(std::function<void()> fn) { on_sleep_ = std::move(fn); }

 private:
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;  // guards sleeps_
  std::vector<Duration> sleeps_;
  std::function<void()> on_sleep_;
};

// Gives the listed values in turn, then repeats the last one.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::vector<double> values) : values_(std::move(values)) {}
  double Float64() override {
    std::lock_guard lock(mu_);
    if (values_.empty()) return 0.0;
    double v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }
  std::uint64_t Uint64() override { return static_cast<std::uint64_t>(Float64() * 18446744073709551615.0); }

 private:
  std::mutex mu_;  // guards next_
  std::vector<double> values_;
  size_t next_ = 0;
};

// Starts real threads but refuses, as a system out of threads does
// (std::system_error with EAGAIN), the starts whose numbers are listed,
// counted from 1 across the copies of the starter.
inline ThreadStarter RefusingThreads(std::set<int> refused) {
  struct Count {
    std::mutex mu;  // guards started
    int started = 0;
  };
  auto count = std::make_shared<Count>();
  return [count, refused = std::move(refused)](std::function<void()> task) {
    int n = 0;
    {
      std::lock_guard lock(count->mu);
      n = ++count->started;
    }
    if (refused.contains(n)) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    return std::thread(std::move(task));
  };
}

}  // namespace context::testing
