// Real trees for the removal tests, and a child process for what must not
// touch the test's own process (a mount namespace of its own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"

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

// What a child process reports back: its exit code and its text.
struct ChildReport {
  int code = -1;
  std::string text;
};

// Runs body in a forked child (the test process must have no other
// threads); its text comes back through a pipe, its return value as the
// exit code.
inline ChildReport RunInChild(const std::function<int(std::string& text)>& body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string text;
    int code = body(text);
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(pipefd[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipefd[1]);
  ChildReport report;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  report.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

// The child's exit code when it may not make a mount namespace.
inline constexpr int kNoMountNamespace = 77;

// In the child: a mount namespace of its own, nothing propagated out.
inline bool PrivateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace appuninstall::testing
