// A source that tests control and a temporary store folder, for the tests
// of the catalog service, its gateways and the image route.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "productcatalog/candidate.h"
#include "productcatalog/service.h"

namespace productcatalog::testing {

// Gives what the test set: a candidate, a failure or, by default, a failure
// "no candidate". Hold makes each fetch wait until Release.
class FakeSource final : public Source {
 public:
  errors::Result<Candidate> Fetch(const context::Context&) const override {
    std::unique_lock lock(mu_);
    ++fetches_;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    if (make_) return make_();
    return errors::New("fake source: no candidate");
  }

  // Each fetch calls make for its result.
  void Serve(std::function<errors::Result<Candidate>()> make) {
    std::lock_guard lock(mu_);
    make_ = std::move(make);
  }
  void Serve(Candidate candidate) {
    Serve([c = std::move(candidate)]() -> errors::Result<Candidate> { return c; });
  }
  void Fail(errors::Error err) {
    Serve([err]() -> errors::Result<Candidate> { return err; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Until a fetch is waiting in Hold.
  void WaitFetching() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  int fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  mutable int fetches_ = 0;
  mutable int waiting_ = 0;
  bool held_ = false;
  std::function<errors::Result<Candidate>()> make_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("pc-svc-") + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                       info->name();
    for (char& c : name) {
      if (c == '/') c = '-';  // parameterised names
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls until the service's check has ended; fails the test after 30 s.
inline ServiceSnapshot WaitForCheck(Service& service) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    ServiceSnapshot s = service.State();
    if (!s.Checking) return s;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the check did not end";
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace productcatalog::testing
