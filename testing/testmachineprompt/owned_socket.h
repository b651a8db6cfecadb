// The prompt's socket, given to the account it serves before anyone may
// connect.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace testmachineprompt {

// As platform::ListenUnix, with the socket file given to owner and mode
// before it listens, so that no connection is made while anyone else may
// still connect (a connect before listen is refused).
errors::Result<platform::UniqueFd> ListenUnixOwned(const std::filesystem::path& path, uid_t owner, mode_t mode,
                                                   int backlog = 64);

}  // namespace testmachineprompt
