// Where the client connects by default: the control endpoint's pipe, through
// the dial that checks the service's account and the server process.
#pragma once

#include <string>

#include "context/context.h"
#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace nodeclient::detail {

std::string controlEndpointPath();
errors::Result<platform::UniqueFd> authenticatedDial(const context::Context& ctx, const std::string& path);

}  // namespace nodeclient::detail
