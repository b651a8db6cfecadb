#include "nodeclient/dial.h"

#include "nodeclient/nodeclient.h"

namespace nodeclient::detail {

std::string controlEndpointPath() { return std::string("\\\\.\\pipe\\Ostrevale-Zevko-") + std::string(kControlEndpointName); }

errors::Result<platform::UniqueFd> authenticatedDial(const context::Context&, const std::string& path) {
  return errors::Errorf("nodeclient: no authenticated dial for %q", path);
}

}  // namespace nodeclient::detail
