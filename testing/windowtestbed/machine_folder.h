// The console run's machine folder as run.sh takes it, before it writes
// anything there: root runs the machine, so the folder must be root's
// alone from "/" down (the rule of platform::ResolveTrustedFolder, as the
// machine's elevated programs take their root), or be made so by root
// without following anything. Another account's folder, or its link, at
// the name is refused and never reused.
//
//   auto folder = TRY(windowtestbed::MakeMachineFolder("/var/tmp/quorvantide-try-machine", fresh));
#pragma once

#include <filesystem>

#include "seam/errors/errors.h"

namespace windowtestbed {

// Proves or makes folder (started over when fresh) with what run.sh writes
// in it: home (the account's way to its home), home/runtime (root's
// runtime folder), catalog, and new empty xvfb.log, window.log and
// catalog/catalog.json that no one else could have laid there. Gives the
// folder as the kernel resolves it. A folder open to another account's
// changes on the way is an error wrapping platform::ErrUnsafeFolder.
errors::Result<std::filesystem::path> MakeMachineFolder(const std::filesystem::path& folder, bool fresh);

}  // namespace windowtestbed
