// What the installer takes on trust of the folders it installs into and
// removes from: it runs as root and lays down programs that root's
// services run, so nothing on the way to them, nor anything it keeps
// beside them, may be another account's to change.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "seam/errors/errors.h"

namespace msiexecstandin::detail {

// Every folder from "/" down to folder that exists passes the one chain
// rule (platform::ResolveTrustedFolder: owned by root and writable by no
// other account); from Program Files down no link is followed and no
// sticky folder passes (Road). A folder that does not exist yet is made by
// the installer itself, on its held parent.
errors::Result<void> CheckInstallChain(const std::filesystem::path& programFiles, const std::filesystem::path& folder);

// What a change carries from the install folder into the new tree (a file,
// a link or a folder, judged without following a link): a folder passes
// the rule of the folders below Program Files (no sticky exception: others
// could add their own names to it), anything else is root's. Another account's file there
// would be kept beside root's programs, and its folder made again as that
// account's in the new tree.
// The entry is name in the held folder; shown names it in messages. The
// entry as checked is returned.
errors::Result<platform::FileInfo> CheckCarried(int folder, const std::string& name, const std::filesystem::path& shown);

}  // namespace msiexecstandin::detail
