// Test helpers of the checker's private-file table: a scoped replacement
// of the process-wide table and a scratch folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hubupdate/privatefile.h"
#include "platform/testing/privatefile_seam.h"

namespace hubupdate::testing {

// Puts a table in place for one scope; a table that starts from the Linux
// one (platform::LinuxPrivateFileCalls) changes only the calls a test
// cares about.
using ScopedPrivateFiles = platform::testing::ScopedPrivateFileCalls;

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
