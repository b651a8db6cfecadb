// Fakes of the onboarding flow's collaborators for tests: a store that can
// refuse its writes in front of the real one, a probe that answers from a
// script, and installers that report scripted progress and can be held
// until a test lets them go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "journey/service.h"

namespace journey::testing {

// The real store, with writes that fail while failWrites is above zero
// (each failed write counts it down), or only the write numbered failWrite
// (counted from 1).
class FlakyStore final : public StateStore {
 public:
  explicit FlakyStore(Store real) : real_(std::move(real)) {}
  errors::Result<State> Load() const override { return real_.Load(); }
  errors::Result<void> Save(const State& state) const override {
    if (failing()) return std::unexpected(errors::New("disk full"));
    return real_.Save(state);
  }
  Updated Update(const Change& change) const override {
    // What another window does between a caller's read and its update.
    if (auto hook = std::exchange(beforeNextUpdate, nullptr)) hook();
    if (failing()) {
      State s;
      return {s, errors::New("disk full")};
    }
    return real_.Update(change);
  }
  mutable std::atomic<int> failWrites{0};
  mutable std::atomic<int> failWrite{0};
  mutable std::atomic<int> writes{0};
  // Runs once, at the start of the next Update.
  mutable std::function<void()> beforeNextUpdate;

 private:
  bool failing() const {
    if (++writes == failWrite) return true;
    int n = failWrites.load();
    while (n > 0) {
      if (failWrites.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  Store real_;
};

// Answers the scripted results in turn, then repeats the last one; an
// optional hook runs before each answer (to block or to change the file).
class ScriptedProbe final : public TruthProbe {
 public:
  explicit ScriptedProbe(std::vector<errors::Result<Truth>> answers) : answers_(std::move(answers)) {}
  errors::Result<Truth> Probe(const context::Context&) const override {
    std::size_t n = calls_.fetch_add(1);
    if (hook) hook();
    std::lock_guard lock(mu_);
    return answers_[std::min(n, answers_.size() - 1)];
  }
  void Set(std::vector<errors::Result<Truth>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    calls_ = 0;
  }
  std::size_t calls() const { return calls_; }
  std::function<void()> hook;

 private:
  mutable std::mutex mu_;  // guards answers_
  std::vector<errors::Result<Truth>> answers_;
  mutable std::atomic<std::size_t> calls_{0};
};

inline const Truth kHealthy{true, true, true, true};
inline const Truth kStarting{true, true, false, false};
inline const Truth kAbsent{true, false, false, false};
inline const Truth kUnknown{};

// Reports its script, then gives its result; Hold() keeps it inside the
// install (after the reports) until Release().
class ScriptedInstaller final : public ProgressivePackageInstaller {
 public:
  std::vector<OperationProgress> reports;
  errors::Result<InstallResult> result = InstallResult{std::string(kStageConfirming)};
  std::function<void()> during;  // runs after the reports, inside the install

  errors::Result<InstallResult> Install(const context::Context& ctx) const override {
    return InstallWithProgress(ctx, nullptr);
  }
  errors::Result<InstallResult> InstallWithProgress(const context::Context&,
                                                    const ProgressCallback& progress) const override {
    ++calls_;
    for (const auto& r : reports) {
      if (progress) progress(r);
    }
    if (during) during();
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    inside_ = false;
    return result;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until an install is held inside; false after a few seconds.
  bool WaitInside() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_; });
  }
  int calls() const { return calls_; }

 private:
  mutable std::mutex mu_;  // guards held_ and inside_
  mutable std::condition_variable cv_;
  bool held_ = false;
  mutable bool inside_ = false;
  mutable std::atomic<int> calls_{0};
};

// The same installer seen without progress.
class PlainInstaller final : public PackageInstaller {
 public:
  explicit PlainInstaller(errors::Result<InstallResult> result) : result_(std::move(result)) {}
  errors::Result<InstallResult> Install(const context::Context&) const override { return result_; }

 private:
  errors::Result<InstallResult> result_;
};

}  // namespace journey::testing
