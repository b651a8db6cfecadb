// The verdict of a benchmark's figure against its target: every benchmark
// prints its figures through it and exits non-zero when one missed, naming
// the figure that did.
#pragma once

#include <cstdio>

namespace bench {

// Prints "<figure>: <value> (target <= <target>)" and, above the target, a
// line on standard error naming the figure; returns whether it held.
inline bool WithinTarget(const char* figure, double value, double target) {
  std::printf("%s: %.2f (target <= %.2f)\n", figure, value, target);
  if (value <= target) return true;
  std::fprintf(stderr, "missed: %s is %.2f, above its target of %.2f\n", figure, value, target);
  return false;
}

}  // namespace bench
