// Test helpers of the checker's private-file table: a scoped replacement
// of the process-wide table and a scratch folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hubupdate/privatefile.h"

namespace hubupdate::testing {

// Puts a table in place for one scope; the Linux table starts from the
// real one so a test changes only the calls it cares about.
class ScopedPrivateFiles {
 public:
  explicit ScopedPrivateFiles(PrivateFilePlatform table) : saved_(setPrivateFilePlatform(std::move(table))) {}
  ~ScopedPrivateFiles() { setPrivateFilePlatform(std::move(saved_)); }
  ScopedPrivateFiles(const ScopedPrivateFiles&) = delete;
  ScopedPrivateFiles& operator=(const ScopedPrivateFiles&) = delete;

 private:
  PrivateFilePlatform saved_;
};

// A fresh owner-only folder under the temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hubupdate-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace hubupdate::testing
