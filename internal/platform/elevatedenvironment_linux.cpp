#include "platform/elevatedenvironment.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace platform {

bool DroppedWhenElevated(std::string_view name) {
  return name.starts_with("QUORVANTIDE_") || name == "CONTROL_READ_SOCKET_PATH" || name == "SSL_CERT_FILE" ||
         name == "SSL_CERT_DIR";
}

void SealElevatedEnvironment() {
  if (::geteuid() != 0) return;
  std::vector<std::string> dropped;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (DroppedWhenElevated(name)) dropped.emplace_back(name);
  }
  for (const auto& name : dropped) ::unsetenv(name.c_str());
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

}  // namespace platform
