/*
 * Joins the parts onto the System known folder, one path level each; a failed or empty folder
 * lookup is an error, because an empty base would give a relative path.
 */
#include "installer/system_paths.h"

#include "platform/knownfolders.h"

namespace updaterinstall {

errors::Result<std::filesystem::path> SystemExecutable(const std::vector<std::string>& parts) {
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  if (!folder) return errors::Errorf("resolve Windows system directory: %w", folder.error());
  if (folder->empty()) return errors::New("resolve Windows system directory: the system folder is empty");
  std::filesystem::path path = *folder;
  for (const auto& part : parts) path /= part;
  return path;
}

}  // namespace updaterinstall
