#include "platformsteps/installed_paths.h"

#include "platform/knownfolders.h"

namespace platformsteps {

namespace {

errors::Result<std::filesystem::path> ProgramFiles() {
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!folder || folder->empty()) return ErrInstallationPathUnavailable;
  return *folder;
}

}  // namespace

errors::Result<std::filesystem::path> InstalledProgramPath() {
  return TRY(ProgramFiles()) / "Ostrevale" / "Quorvantide" / "Quorvantide.exe";
}

errors::Result<std::filesystem::path> ProtectedArtifactPath(const appupdate::Transaction* transaction) {
  if (transaction == nullptr || transaction->artifactKind != "msi" || !appupdate::isLowerHex(transaction->id, 16)) {
    return ErrInvalidProtectedArtifact;
  }
  return TRY(ProgramFiles()) / "Ostrevale" / (".Quorvantide-update-" + transaction->id + ".msi");
}

}  // namespace platformsteps
