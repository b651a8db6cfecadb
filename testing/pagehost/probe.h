// A service that only the test host binds (with --probe), so that the
// end-to-end test can call methods with typed parameters and see refusals
// of wrong arguments; bound as "pagehost.Probe".
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace pagehost {

class Probe {
 public:
  // text repeated count times (count 0 to 100).
  errors::Result<std::string> Echo(std::string text, int count);
  // Waits up to ms milliseconds or until the call is canceled; gives true
  // when the wait ran its course.
  bool Wait(const context::Context& ctx, int ms);
  // The host's word that Wait calls reached it: waits until more than
  // `after` have begun (at most 10 s, or until the call is canceled) and
  // gives how many have.
  int Arrived(const context::Context& ctx, int after);

 private:
  std::mutex mu_;  // guards waits_
  std::condition_variable arrived_;
  int waits_ = 0;
};

}  // namespace pagehost
