/*
 * Cleans, joins and compares Windows paths as text by working on "/" inside: both windowsJoin and
 * windowsClean end in cleanSlashed, and the comparison goes through windowsClean. The join turns
 * its result back to "\", while windowsClean leaves "/" in place.
 */
#include "appupdate/windowspath.h"

#include <algorithm>

#include "pathclean/casefold.h"

namespace appupdate {

namespace {

// Lexical cleaning with "/" as the only separator, as Go's path.Clean.
std::string cleanSlashed(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto element = path.substr(i, next - i);
    i = next + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." cancels the kept element before it unless that is itself a "..": "a/../../b"
      // becomes "../b". At a root there is nothing to climb, so "/../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string windowsJoin(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Without this, no parts or only empty ones would come back as ".", the current folder.
  if (joined.empty()) return "";
  auto out = cleanSlashed(joined);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string windowsClean(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return cleanSlashed(slashed);
}

bool sameWindowsPath(std::string_view left, std::string_view right) {
  return pathclean::SimpleCaseFolded(windowsClean(left)) == pathclean::SimpleCaseFolded(windowsClean(right));
}

}  // namespace appupdate
