// Captures the lines the process-wide logger writes (without their date and
// time) while it lives, then restores the previous sink. Tests only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/testing/sink_seam.h"

namespace logging::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;  // guards lines_; the logger may call from any task
  std::vector<std::string> lines_;
  Sink previous_;
};

}  // namespace logging::testing
