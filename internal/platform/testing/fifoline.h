// Reads the first line a test's stand-in writes to a FIFO, waiting for a
// writer as long as the limit allows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace platform::testing {

// What was written up to and including the first newline, or nothing when
// the FIFO cannot be opened or no whole line came within the limit.
inline std::optional<std::string> FifoLine(const std::filesystem::path& fifo, std::chrono::seconds limit) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char chunk[32];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no writer yet
    }
  }
  ::close(fd);
  if (text.find('\n') == std::string::npos) return std::nullopt;
  return text;
}

}  // namespace platform::testing
