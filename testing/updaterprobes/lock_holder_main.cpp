// Holds the replacement lock in a process of its own: prints "held" (or the
// error) and keeps the lock until its standard input ends.
#include <unistd.h>

#include <cstdio>

#include "platformsteps/replacement_lock.h"

int main() {
  auto lock = platformsteps::AcquireReplacementLock();
  if (!lock) {
    std::printf("%s\n", lock.error().Message().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
