#include "probe.h"

#include <chrono>

namespace pagehost {

errors::Result<std::string> Probe::Echo(std::string text, int count) {
  if (count < 0 || count > 100) return errors::Errorf("pagehost: count %d out of range", count);
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

bool Probe::Wait(const context::Context& ctx, int ms) {
  {
    std::lock_guard lock(mu_);
    ++waits_;
  }
  arrived_.notify_all();
  return !ctx.WaitFor(std::chrono::milliseconds(ms < 0 ? 0 : ms > 10000 ? 10000 : ms));
}

int Probe::Arrived(const context::Context& ctx, int after) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(mu_);
  // The context has no wake-up of its own: its end is looked at between
  // short waits on the count.
  while (waits_ <= after && !ctx.Done() && std::chrono::steady_clock::now() < limit) {
    arrived_.wait_for(lock, std::chrono::milliseconds(20), [&] { return waits_ > after; });
  }
  return waits_;
}

}  // namespace pagehost
