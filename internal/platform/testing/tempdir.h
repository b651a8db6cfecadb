// A temporary folder for tests, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/testing/wholefile.h"

namespace platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

  // Writes a file with the given content (created with the umask's mode).
  void Write(const std::filesystem::path& rest, const std::string& content) const {
    std::ofstream(path_ / rest, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::filesystem::path& rest) const {
    return ReadWholeFile(path_ / rest).value_or("");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
