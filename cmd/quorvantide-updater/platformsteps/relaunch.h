// Starts the installed program again in the desktop user's session: as
// that user (uid, the account's groups, gid), with the session's display
// environment, detached from the updater, which does not wait for it. The
// updater runs as root; the program is never started as root.
//
//   TRY(platformsteps::StartAsDesktopUser(program, profile));
#pragma once

#include <filesystem>

#include "platformsteps/transaction_root.h"
#include "seam/errors/errors.h"

namespace platformsteps {

inline const errors::Error ErrNeverAsRoot = errors::New("quorvantide-updater: Quorvantide is never started as root");

errors::Result<void> StartAsDesktopUser(const std::filesystem::path& program, const DesktopProfile& user);

}  // namespace platformsteps
