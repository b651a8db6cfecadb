// A whole file's bytes, for tests and test machines. Read in large pieces:
// a character at a time (an istreambuf_iterator) a package of megabytes
// takes seconds in a sanitizer build, and the test machines read theirs
// at every publication.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace platform::testing {

// nullopt when the file cannot be opened or read to its end.
inline std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace platform::testing
