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
  return !ctx.WaitFor(std::chrono::milliseconds(ms < 0 ? 0 : ms > 10000 ? 10000 : ms));
}

}  // namespace pagehost
