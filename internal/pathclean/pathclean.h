// Lexical cleaning of slash-separated paths.
//
// Clean gives the shortest path naming the same place by lexical rules
// alone: doubled separators collapse, "." elements go, ".." removes the
// element before it (and is dropped at the root), and no trailing "/" is
// kept except for the root itself. It never touches the file system, so it
// knows nothing of links; callers that must not be fooled by links check
// the real files separately.
//
//   pathclean::Clean("/usr/local/bin/")   // "/usr/local/bin"
//   pathclean::Join({"/opt/", "Ostrevale", "Saxel"})  // "/opt/Ostrevale/Saxel"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pathclean {

// Clean of an empty path is ".".
std::string Clean(std::string_view path);

// Join puts the non-empty elements together with "/" and cleans the
// result; no non-empty element gives "".
std::string Join(const std::vector<std::string_view>& elements);
std::string Join(std::initializer_list<std::string_view> elements);

}  // namespace pathclean
