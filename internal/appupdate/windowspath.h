// Windows path rules as pure text functions: they touch no file, and a
// short name, a link or a mapped drive is not resolved, so two spellings of
// one file through those count as different paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appupdate {

// The parts joined with "/" rules (one separator between parts, cleaned
// lexically), then every "/" turned into "\".
std::string windowsJoin(const std::vector<std::string>& parts);
// Every "\" turned into "/", then cleaned lexically: no repeated
// separators, no "." elements, ".." resolved, no trailing separator.
std::string windowsClean(std::string_view path);
// Both sides through windowsClean, then equal under Unicode simple case
// folding (per code point, as NTFS compares names).
bool sameWindowsPath(std::string_view left, std::string_view right);

}  // namespace appupdate
