// Where a product's files lie in Program Files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace msiexecstandin::detail {

// A run's staging folder in Program Files: "<prefix><process id>".
inline constexpr std::string_view kStagingPrefix = ".msiexec-staging-";

// The deepest folder that holds every file; empty for no files.
std::string CommonFolder(const std::vector<std::string>& files);

// The folders a product's files move into place with, each as one tree:
// for each folder directly in a maker's folder
// ("<Program Files>/<maker>/<folder>") that holds files, the deepest
// folder that holds all of them. Files lying directly in a maker's folder
// make that whole folder one; files directly in Program Files make it
// Program Files itself. Sorted; empty for no files. Another product's
// folder beside these is never part of one.
std::vector<std::string> OwnFolders(const std::vector<std::string>& files, const std::filesystem::path& programFiles);

// The folder recorded as the product's installation: its own folder,
// "<Program Files>/<manufacturer>/<product>", when files lie there (as
// Windows records a package's ARPINSTALLLOCATION, which names that folder
// even when the package also lays files beside it under its maker's
// folder); else the common folder of the files.
std::string InstallLocation(const std::vector<std::string>& files, const std::filesystem::path& programFiles,
                            std::string_view manufacturer, std::string_view product);

// Whether path lies below folder (not folder itself).
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace msiexecstandin::detail
