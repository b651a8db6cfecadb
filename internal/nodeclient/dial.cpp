/*
 * Both functions delegate to zevkoipc: one yields the control endpoint's path, the other dials a
 * path and returns the owning descriptor.
 */
#include "nodeclient/dial.h"

#include "nodeclient/nodeclient.h"
#include "zevkoipc/zevkoipc.h"

namespace nodeclient::detail {

std::string controlEndpointPath() { return zevkoipc::Endpoint(kControlEndpointName); }

errors::Result<platform::UniqueFd> authenticatedDial(const context::Context& ctx, const std::string& path) {
  return zevkoipc::DialContext(ctx, path);
}

}  // namespace nodeclient::detail
