/*
 * Forms the updater's two places, the installed program and the protected package copy, from one
 * Program Files lookup made anew on each call, and recognises a copy again by its name; no path is
 * checked for existence.
 */
#include "platformsteps/installed_paths.h"

#include <string>

#include "platform/knownfolders.h"

namespace platformsteps {

namespace {

constexpr std::string_view kCopyPrefix = ".Quorvantide-update-";
constexpr std::string_view kCopySuffix = ".msi";

errors::Result<std::filesystem::path> ProgramFiles() {
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  // An empty folder counts as a failure, since joining to it would give a relative path.
  if (!folder || folder->empty()) return ErrInstallationPathUnavailable;
  return *folder;
}

}  // namespace

errors::Result<std::filesystem::path> InstalledProgramPath() {
  return TRY(ProgramFiles()) / "Ostrevale" / "Quorvantide" / "Quorvantide.exe";
}

errors::Result<std::filesystem::path> ProtectedArtifactPath(const appupdate::Transaction* transaction) {
  // The 16 counts bytes, so 32 digits. The check precedes the join, so an identifier with "../"
  // never reaches a path.
  if (transaction == nullptr || transaction->artifactKind != "msi" || !appupdate::isLowerHex(transaction->id, 16)) {
    return ErrInvalidProtectedArtifact;
  }
  return TRY(ProtectedArtifactFolder()) / (std::string(kCopyPrefix) + transaction->id + std::string(kCopySuffix));
}

errors::Result<std::filesystem::path> ProtectedArtifactFolder() { return TRY(ProgramFiles()) / "Ostrevale"; }

bool IsProtectedArtifactName(std::string_view name) {
  // 20 + 32 + 4 = 56 characters. The length is compared first, so substr cannot start past the end
  // of a short name.
  return name.size() == kCopyPrefix.size() + 32 + kCopySuffix.size() && name.starts_with(kCopyPrefix) &&
         name.ends_with(kCopySuffix) && appupdate::isLowerHex(name.substr(kCopyPrefix.size(), 32), 16);
}

}  // namespace platformsteps
