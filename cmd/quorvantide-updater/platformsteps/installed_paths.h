// The fixed places under the 64-bit Program Files folder that the updater
// works with: the installed desktop program, and the protected copy of a
// package (beside the program's folder, where only an administrator can
// write).
#pragma once

#include <filesystem>
#include <string_view>

#include "appupdate/transaction.h"
#include "seam/errors/errors.h"

namespace platformsteps {

inline const errors::Error ErrInstallationPathUnavailable =
    errors::New("quorvantide-updater: official installation path is unavailable");
inline const errors::Error ErrInvalidProtectedArtifact =
    errors::New("quorvantide-updater: invalid Windows protected artifact");

// "Ostrevale/Quorvantide/Quorvantide.exe".
errors::Result<std::filesystem::path> InstalledProgramPath();

// "Ostrevale/.Quorvantide-update-<id>.msi" for a transaction of kind "msi"
// whose identifier is 32 lower-case hexadecimal digits.
errors::Result<std::filesystem::path> ProtectedArtifactPath(const appupdate::Transaction* transaction);

// The folder that holds the protected copies, and whether a name in it is
// one ("." + "Quorvantide-update-<32 lower-case hex>.msi").
errors::Result<std::filesystem::path> ProtectedArtifactFolder();
bool IsProtectedArtifactName(std::string_view name);

}  // namespace platformsteps
