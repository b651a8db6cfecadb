// Polls a test's condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace platform::testing {

// Whether done() held before the limit passed.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace platform::testing
