// Where a product's files lie in Program Files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace msiexecstandin::detail {

// A run's staging folder in Program Files: "<prefix><process id>".
inline constexpr std::string_view kStagingPrefix = ".msiexec-staging-";

// Removes the files (absent ones are no error) and then every folder left
// empty between them and Program Files.
void RemoveFiles(const std::vector<std::string>& files, const std::filesystem::path& programFiles);

// The deepest folder that holds every file; empty for no files.
std::string CommonFolder(const std::vector<std::string>& files);

// The folder Windows records as the product's InstallLocation: the one
// named after the product inside tree when files of the package lie beside
// it under the maker's folder (tree), else tree itself.
std::string ProductFolder(const std::string& tree, const std::string& productName,
                          const std::vector<std::string>& files);

// Whether path lies below folder (not folder itself).
bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace msiexecstandin::detail
