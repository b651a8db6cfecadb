#include "logging/logging.h"

#include "platform/files.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace logging {

namespace detail {
// The test seam's way in (testing/sink_seam.cpp): replaces the sink (an
// empty function: standard error), gives the previous one.
Sink ExchangeSink(Sink sink);
}  // namespace detail

namespace {
std::mutex& Mutex() {
  static std::mutex mu;  // guards the sink and serialises lines
  return mu;
}
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}
}  // namespace

void Println(std::string_view text) {
  std::lock_guard lock(Mutex());
  if (CurrentSink()) {
    CurrentSink()(text);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so that lines of several threads never interleave.
  (void)platform::WriteAll(STDERR_FILENO, line);
}

Sink detail::ExchangeSink(Sink sink) {
  std::lock_guard lock(Mutex());
  Sink previous = std::move(CurrentSink());
  CurrentSink() = std::move(sink);
  return previous;
}

}  // namespace logging
