// The process-wide line logger: one line per call on standard error, led by
// the local date and time ("2006/01/02 15:04:05 "). Messages carry their own
// "quorvantide: " prefix, as each caller's text states it. Thread-safe; no
// levels and no log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace logging {

// Writes one line: date, time, a blank, then text and a line feed.
void Println(std::string_view text);

template <class... A>
void Printf(std::string_view format, A&&... args) {
  Println(errors::Sprintf(format, std::forward<A>(args)...));
}

// Where lines go in place of standard error: tests capture them (without
// the date and time) through logging/testing/sink_seam.h.
using Sink = std::function<void(std::string_view line)>;

}  // namespace logging
