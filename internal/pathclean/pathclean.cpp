/*
 * Cleans a path in one pass from left to right, appending elements to the output and cutting it
 * back at "..". Join only glues its elements together and leaves the rest to Clean.
 */
#include "pathclean/pathclean.h"

namespace pathclean {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();

  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // dotdot is where ".." may no longer remove an element: after the root,
  // or after leading ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts back to the previous slash, but not past dotdot: "/usr/local" becomes "/usr", and
      // "/usr" becomes "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // The ".." just written is now out of reach, so "../a/../.." ends as "../..".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  // Clean would turn an empty string into ".", so this case returns first.
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Join(std::initializer_list<std::string_view> elements) {
  return Join(std::vector<std::string_view>(elements));
}

}  // namespace pathclean
