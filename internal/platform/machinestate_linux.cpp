#include "platform/machinestate.h"

#include "platform/files.h"

namespace platform {

errors::Result<std::filesystem::path> MachineStateFolder(std::string_view facility) {
  auto data = TRY(GetKnownFolder(KnownFolder::kProgramData));
  auto resolved = ResolveTrustedFolder(data);
  if (resolved) return resolved->path / kMachineStateFolderName / facility;
  if (errors::Is(resolved.error(), ErrNotExist) && !errors::Is(resolved.error(), ErrUnsafeFolder)) {
    return data / kMachineStateFolderName / facility;
  }
  return resolved.error();
}

}  // namespace platform
