/*
 * Looks up the started program's path afresh on each call, environment first, then the kernel's
 * link.
 */
#include "appupdate/startedexecutable.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace appupdate {

errors::Result<std::string> startedExecutable() {
  const char* started = std::getenv(std::string(startedExecutableVariable).c_str());
  // An unset, empty or relative value falls through to the link.
  if (started != nullptr && started[0] == '/') return std::string(started);
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so only n marks the end.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errors::Errorf("read own executable path: %s", std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace appupdate
