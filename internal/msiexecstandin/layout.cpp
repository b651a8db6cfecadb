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

bool ReachedWithoutLinks(const fs::path& file, const fs::path& programFiles) {
  std::error_code ec;
  const fs::path folder = fs::canonical(file.parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(programFiles, ec);
  if (ec) return false;
  const fs::path below = file.parent_path().lexically_relative(programFiles);
  return below == "." ? folder == root : folder == root / below;
}

void RemoveFiles(const std::vector<std::string>& files, const fs::path& programFiles) {
  std::set<fs::path> folders;
  for (const auto& file : files) {
    fs::path path(file);
    if (!IsBelow(path, programFiles) || !ReachedWithoutLinks(path, programFiles)) continue;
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

std::string InstallLocation(const std::vector<std::string>& files, const fs::path& programFiles,
                            std::string_view manufacturer, std::string_view product) {
  if (!manufacturer.empty() && !product.empty() && manufacturer.find('/') == std::string_view::npos &&
      product.find('/') == std::string_view::npos && manufacturer != "." && manufacturer != ".." &&
      product != "." && product != "..") {
    const fs::path own = programFiles / manufacturer / product;
    if (std::any_of(files.begin(), files.end(), [&](const std::string& f) { return IsBelow(fs::path(f), own); })) {
      return own.native();
    }
  }
  return CommonFolder(files);
}

}  // namespace msiexecstandin::detail
