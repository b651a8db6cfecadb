#include "platform/machinestate.h"

#include "platform/files.h"

namespace platform {

errors::Result<std::filesystem::path> MachineStateFolder(std::string_view facility) {
  const std::filesystem::path data = TRY(GetKnownFolder(KnownFolder::kProgramData));
  // Folders not made yet keep their names below the deepest one that
  // exists, which is resolved.
  std::filesystem::path existing = data;
  std::filesystem::path missing = std::filesystem::path(kMachineStateFolderName) / facility;
  for (;;) {
    auto resolved = ResolveTrustedFolder(existing);
    if (resolved) return resolved->path / missing;
    const bool absent = errors::Is(resolved.error(), ErrNotExist) && !errors::Is(resolved.error(), ErrUnsafeFolder);
    if (!absent || existing == existing.parent_path() || existing.filename().empty()) return resolved.error();
    missing = existing.filename() / missing;
    existing = existing.parent_path();
  }
}

}  // namespace platform
