/*
 * Works out folders from file paths by comparing path text alone; nothing here reads the disk.
 * OwnFolders groups files by at most two folders below Program Files, merges nested groups and
 * narrows each with CommonFolder. InstallLocation uses CommonFolder only when no file lies under
 * the maker's and product's names.
 */
#include "msiexecstandin/layout.h"

#include <algorithm>
#include <map>

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

bool IsBelow(const fs::path& path, const fs::path& folder) {
  // The added slash keeps "/pf/Ab" from counting as below "/pf/A"; the size test rejects a bare
  // "/pf/A/".
  return path.native().starts_with(folder.native() + "/") && path.native().size() > folder.native().size() + 1;
}

std::string CommonFolder(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  fs::path common = fs::path(files.front()).parent_path();
  for (const auto& file : files) {
    fs::path folder = fs::path(file).parent_path();
    // Climbs until this file's folder is common or lies under it: "/pf/A/lib" against
    // "/pf/A/libexec" climbs to "/pf/A".
    while (!common.empty() &&
           !(folder.native() == common.native() || folder.native().starts_with(common.native() + "/"))) {
      common = common.parent_path();
    }
  }
  return common.native();
}

std::vector<std::string> OwnFolders(const std::vector<std::string>& files, const fs::path& programFiles) {
  // Each file's group: its folder at most two deep below Program Files.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& file : files) {
    fs::path group = programFiles;
    int depth = 0;
    for (const auto& part : fs::path(file).parent_path().lexically_relative(programFiles)) {
      // "/pf/A/B/bin/x.exe" takes A and B and stops at bin, giving "/pf/A/B". A file directly in
      // Program Files yields ".", so its group is Program Files.
      if (part == "." || depth++ == 2) break;
      group /= part;
    }
    groups[group.native()].push_back(file);
  }
  // A group within another's folder joins the outermost such.
  std::map<std::string, std::vector<std::string>> merged;
  for (const auto& [group, its] : groups) {
    std::string into = group;
    for (fs::path up = fs::path(group); up != programFiles && IsBelow(up, programFiles);) {
      up = up.parent_path();
      // Later hits overwrite earlier ones while climbing, so the outermost group wins, Program
      // Files included.
      if (groups.contains(up.native())) into = up.native();
    }
    merged[into].insert(merged[into].end(), its.begin(), its.end());
  }
  std::vector<std::string> folders;
  for (const auto& [group, its] : merged) folders.push_back(CommonFolder(its));
  // The map's order is not enough, because CommonFolder may deepen a path: "/pf/A/B" precedes
  // "/pf/A/B x", but "/pf/A/B/bin" follows it.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string InstallLocation(const std::vector<std::string>& files, const fs::path& programFiles,
                            std::string_view manufacturer, std::string_view product) {
  // A slash or ".." in either name could lead the joined path out of the maker's folder.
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
