// Deleting a tree through a held folder, never leaving it.
//
// RemoveTreeAt removes name in the held folder and everything below it.
// Names are resolved only relative to folders it holds: a link anywhere in
// the tree loses its name and nothing it points to is touched, a hard link
// loses one name, a FIFO or device is unlinked and never opened. A folder
// is entered only when it opens with O_NOFOLLOW | O_DIRECTORY on its held
// parent and lies on the tree's own mount (not a mount root, not another
// device); a mount inside the tree is left in place and the removal fails
// there (EXDEV). The walk keeps its own stack, so the depth of the tree is
// bounded by memory, not by the thread's stack or the descriptor limit: a
// bounded window of folders stays open, and a folder closed on the way down
// is reopened from its child through ".." only while it is still the
// folder that was left (the same device and inode), else the removal stops.
//
// What fails is passed over (a folder left with its contents, an entry
// that cannot be unlinked) and the rest goes on; the first failure is the
// result, naming its path below shown. A name that vanishes meanwhile
// counts as removed.
#pragma once

#include <string_view>

#include "seam/errors/errors.h"

namespace platform {

errors::Result<void> RemoveTreeAt(int dirfd, std::string_view name, std::string_view shown);

}  // namespace platform
