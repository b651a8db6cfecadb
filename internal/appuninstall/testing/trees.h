// Real trees for the removal tests, and the mount namespace of its own
// that a child (testsupport::AnswerInChild) makes for what must not touch
// the test's own process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"
#include "testsupport/answer.h"

namespace appuninstall::testing {

namespace fs = std::filesystem;

// T/pd/Ostrevale/Saxel (the purge folder, with a file and a subfolder),
// T/victim (a folder with a file) and T/victimfile, none of which a
// removal may touch, T/backups (a protected location). Made by root, so
// that every folder is root's.
class Tree {
 public:
  Tree() {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(Path("pd/Ostrevale/Saxel/sub"));
    Write("pd/Ostrevale/Saxel/data.bin", "data");
    Write("pd/Ostrevale/Saxel/sub/deeper.txt", "deeper");
    fs::create_directories(Path("victim/inner"));
    Write("victim/precious.txt", "precious");
    Write("victim/inner/more.txt", "more");
    Write("victimfile", "single");
    fs::create_directories(Path("backups"));
    Write("backups/backup.zip", "backup");
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path Path(const fs::path& rest) const { return dir_ / rest; }
  std::string Text(const fs::path& rest) const { return Path(rest).string(); }
  std::string purge() const { return Text("pd/Ostrevale/Saxel"); }

  void Write(const fs::path& rest, const std::string& content) const {
    std::ofstream(Path(rest), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const fs::path& rest) const {
    return platform::testing::ReadWholeFile(Path(rest)).value_or("");
  }
  bool Exists(const fs::path& rest) const { return fs::exists(fs::symlink_status(Path(rest))); }

  // The folders and files that must survive every removal, as made.
  bool VictimsIntact() const {
    return Read("victim/precious.txt") == "precious" && Read("victim/inner/more.txt") == "more" &&
           Read("victimfile") == "single" && Read("backups/backup.zip") == "backup";
  }

 private:
  platform::testing::TempDir dir_;
};

// The child's exit code when it may not make a mount namespace.
inline constexpr int kNoMountNamespace = 77;

// In the child: a mount namespace of its own, nothing propagated out.
inline bool PrivateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace appuninstall::testing
