#include "msiexecstandin/layout.h"

#include <algorithm>

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

bool IsBelow(const fs::path& path, const fs::path& folder) {
  return path.native().starts_with(folder.native() + "/") && path.native().size() > folder.native().size() + 1;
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
