// The log's way in for tests: they capture the lines the program writes
// (without the date and time) and put the previous sink back. The
// program's code only writes lines.
//
//   auto previous = logging::testing::SetSink([&](std::string_view line) { lines.emplace_back(line); });
//   ...
//   logging::testing::SetSink(previous);
#pragma once

#include "logging/logging.h"

namespace logging::testing {

// Sends every line to sink from now on (an empty function: standard error
// again); gives the previous sink.
Sink SetSink(Sink sink);

}  // namespace logging::testing
