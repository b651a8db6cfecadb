/*
 * Works out the one path where the app's executable may be, and accepts a target only if it
 * resolves to that path, with the folder and the target resolved by the same caller-supplied
 * function.
 */
#include "entrypoint/entrypoint.h"
#include "pathclean/pathclean.h"
#include "platform/knownfolders.h"

namespace entrypoint {

errors::Result<std::filesystem::path> ProgramFilesX64() {
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!folder || folder->empty()) return ErrProgramFilesUnavailable;
  return *folder;
}

errors::Result<std::filesystem::path> ResolveWindowsEntry(
    const std::filesystem::path& programFiles,
    const std::function<errors::Result<std::filesystem::path>(const std::filesystem::path&)>& resolveLinks,
    const Target& target) {
  const auto& windows = target.Descriptor.Windows;
  // Tested before any resolving, so an incomplete descriptor gives this error even when the
  // folders are missing.
  if (windows.EntryPoint.empty() || windows.AuthenticodePublisher.empty() || target.EntryPoint.empty()) {
    return ErrNoSigningIdentity;
  }
  auto root = resolveLinks(programFiles);
  if (!root) return errors::Errorf("resolve Program Files: %w", root.error());
  auto entry = resolveLinks(target.EntryPoint);
  if (!entry) return errors::Errorf("resolve entry point: %w", entry.error());
  // Built on the resolved root, so Program Files may itself be a link, while a link below it makes
  // the strings differ.
  const std::string expected = pathclean::Clean(windows.EntryPointUnder(*root).string());
  std::string resolved = pathclean::Clean(entry->string());
  // Byte for byte: names here are case-sensitive, and a path that differs
  // only in letter case names another file.
  if (resolved != expected) return ErrNotAtLocation;
  return std::filesystem::path(std::move(resolved));
}

}  // namespace entrypoint
