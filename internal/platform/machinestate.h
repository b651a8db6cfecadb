// Where this machine keeps the state of the Windows facilities it has no
// counterpart for: the Windows Installer product database and its busy
// lock, the service manager's services, the registry values. Each facility
// keeps its files in a folder of its own below this one, under ProgramData
// (so a test that moves the machine root moves it too):
//
//   <ProgramData>/quorvantide-machine/installer/   installed products, busy lock
//   <ProgramData>/quorvantide-machine/services/    one record per service
//   <ProgramData>/quorvantide-machine/registry/    machine-wide values
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/fd.h"
#include "platform/knownfolders.h"
#include "seam/errors/errors.h"

namespace platform {

inline constexpr std::string_view kMachineStateFolderName = "quorvantide-machine";

// <ProgramData>/quorvantide-machine/<facility>; the folder is not created.
// ProgramData, which a machine root may have moved behind a link, is
// resolved by the rule for the folders above named files
// (ResolveTrustedFolder): the path given has no link above the two names
// of this layer, which every facility opens without following one.
// Folders of ProgramData that do not exist yet keep their names below the
// deepest one that does.
errors::Result<std::filesystem::path> MachineStateFolder(std::string_view facility);

// That folder held open (O_PATH), for opening its files with OpenAt: the
// resolved ProgramData is held between calls and checked again cheaply
// (HeldTrustedFolder), and the two names of this layer are opened on it
// without following a link. A folder not made yet is ErrNotExist. Either
// folder refused by CheckFolderToMakeIn (another account could change the
// names in it: it owns the folder or may write it) is ErrUnsafeFolder.
errors::Result<UniqueFd> OpenMachineStateFolder(std::string_view facility);

// The same folder made where missing (with mode, ProgramData's missing
// folders too) and held open for reading, for writing the facility's files
// in it with the ...At functions.
errors::Result<UniqueFd> MakeMachineStateFolder(std::string_view facility, mode_t mode);

}  // namespace platform
