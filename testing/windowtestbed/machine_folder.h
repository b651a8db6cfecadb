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

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace windowtestbed {

// Proves or makes folder (started over when fresh) with what run.sh writes
// in it: home (the account's way to its home), home/runtime (root's
// runtime folder), catalog, and new empty xvfb.log, window.log and
// catalog/catalog.json that no one else could have laid there. Gives the
// folder as the kernel resolves it. A folder open to another account's
// changes on the way is an error wrapping platform::ErrUnsafeFolder.
// A folder that a run holds (HoldMachineFolder) is an error wrapping
// ErrMachineInUse, naming that run's process, and nothing is written.
errors::Result<std::filesystem::path> MakeMachineFolder(const std::filesystem::path& folder, bool fresh);

// The run's hold on its machine folder (proven by MakeMachineFolder): an
// open file description's lock on run.lock, a root-only file in it, which
// the kernel drops when the process that took it ends, however it ends.
// The file names the holder's process for a run that finds it held. Kept
// for as long as the descriptor stays open.
//
//   auto held = TRY(windowtestbed::HoldMachineFolder(folder));
inline const errors::Error ErrMachineInUse = errors::New("testbed: the machine folder is in use by another run");
errors::Result<platform::UniqueFd> HoldMachineFolder(const std::filesystem::path& folder);

}  // namespace windowtestbed
