// A service that only the test host binds (with --probe), so that the
// end-to-end test can call methods with typed parameters and see refusals
// of wrong arguments; bound as "pagehost.Probe".
#pragma once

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
};

}  // namespace pagehost
