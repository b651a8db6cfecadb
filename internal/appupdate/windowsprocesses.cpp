/*
 * Prepares what a PowerShell child is started with: an environment with the inherited module path
 * filtered out, and a program path below the system folder. The one-argument overload copies
 * environ and leaves the filtering to the other.
 */
#include "appupdate/windowsprocesses.h"

#include <strings.h>

#include <string_view>

#include "platform/knownfolders.h"

extern char** environ;

namespace appupdate {

namespace {

bool namedPSModulePath(std::string_view entry) {
  constexpr std::string_view name = "PSModulePath";
  auto eq = entry.find('=');
  std::string_view entryName = eq == std::string_view::npos ? entry : entry.substr(0, eq);
  // The length check comes first because strncasecmp looks at 12 characters at most, so
  // "PSModulePathX" would otherwise match too.
  return entryName.size() == name.size() && ::strncasecmp(entryName.data(), name.data(), name.size()) == 0;
}

}  // namespace

std::vector<std::string> windowsPowerShellEnvironment(const std::vector<std::string>& processEnvironment,
                                                      const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& entry : processEnvironment) {
    if (!namedPSModulePath(entry)) out.push_back(entry);
  }
  // Appended after the filter, so a PSModulePath given in extra is kept.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> windowsPowerShellEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> process;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) process.emplace_back(*e);
  return windowsPowerShellEnvironment(process, extra);
}

errors::Result<std::filesystem::path> quorvantideWindowsSystemExecutable(const std::vector<std::string>& parts) {
  auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  if (!system) return errors::Errorf("resolve Windows system directory: %w", system.error());
  // Joining onto an empty folder would give a relative path, looked up from the current directory.
  if (system->empty()) {
    return errors::Errorf("resolve Windows system directory: %w", errors::New("the system folder is empty"));
  }
  std::filesystem::path path = *system;
  for (const auto& part : parts) path /= part;
  return path;
}

}  // namespace appupdate
