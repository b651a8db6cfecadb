#include "msiexecstandin/layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

bool IsBelow(const fs::path& path, const fs::path& folder) {
  return path.native().starts_with(folder.native() + "/") && path.native().size() > folder.native().size() + 1;
}

void RemoveFiles(const std::vector<std::string>& files, const fs::path& programFiles) {
  std::set<fs::path> folders;
  for (const auto& file : files) {
    fs::path path(file);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
    for (fs::path f = path.parent_path(); IsBelow(f, programFiles); f = f.parent_path()) folders.insert(f);
  }
  // Deepest first, so that a parent is empty by the time it is tried.
  std::vector<fs::path> ordered(folders.begin(), folders.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& folder : ordered) (void)::rmdir(folder.c_str());
}

std::string CommonFolder(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  fs::path common = fs::path(files.front()).parent_path();
  for (const auto& file : files) {
    fs::path folder = fs::path(file).parent_path();
    while (!common.empty() &&
           !(folder.native() == common.native() || folder.native().starts_with(common.native() + "/"))) {
      common = common.parent_path();
    }
  }
  return common.native();
}

std::string ProductFolder(const std::string& tree, const std::string& productName,
                          const std::vector<std::string>& files) {
  if (tree.empty() || productName.empty() || productName.find('/') != std::string::npos) return tree;
  const fs::path own = fs::path(tree) / productName;
  for (const auto& file : files) {
    if (IsBelow(file, own)) return own.native();
  }
  return tree;
}

}  // namespace msiexecstandin::detail
