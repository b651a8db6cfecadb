// Times SafeRemove of a generated tree against `rm -rf --one-file-system`
// of an identical tree, made anew for each round in the same folder; the
// two are run in turn, round by round, so that machine noise falls on both
// alike, and the best time of each counts. Prints the times and the ratio;
// exits 1 when it exceeds the target given as the third argument.
//   saferemove_bench <work folder> <rounds> <target> [folders] [files per folder]
//   saferemove_bench --remove <path>   (one SafeRemove alone, to profile)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appuninstall/saferemove.h"
#include "platform/fd.h"
#include "bench/target.h"
#include "bench/toolbox.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::Seconds;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "saferemove_bench: %s\n", what.c_str());
  std::exit(2);
}

void MakeFolder(int at, const std::string& name) {
  if (::mkdirat(at, name.c_str(), 0755) != 0) Fail("mkdir " + name);
}

platform::UniqueFd OpenFolder(int at, const std::string& name) {
  platform::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) Fail("open " + name);
  return fd;
}

void MakeFiles(int at, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".dat";
    platform::UniqueFd fd(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), "payload\n", 8) != 8) Fail("write " + name);
  }
}

// folders folders in two levels (the square root of them at the top, the
// rest below), files files in each.
void MakeTree(const std::string& path, int folders, int files) {
  if (::mkdir(path.c_str(), 0755) != 0) Fail("mkdir " + path);
  platform::UniqueFd root = OpenFolder(AT_FDCWD, path);
  int top = 1;
  while (top * top < folders) ++top;
  int made = 0;
  for (int t = 0; t < top && made < folders; ++t) {
    const std::string name = "group-" + std::to_string(t);
    MakeFolder(root.get(), name);
    platform::UniqueFd group = OpenFolder(root.get(), name);
    MakeFiles(group.get(), files);
    ++made;
    for (int s = 0; s + 1 < top && made < folders; ++s, ++made) {
      const std::string sub = "folder-" + std::to_string(s);
      MakeFolder(group.get(), sub);
      MakeFiles(OpenFolder(group.get(), sub).get(), files);
    }
  }
}

double TimeRm(const std::string& path) {
  const char* argv[] = {"rm", "-rf", "--one-file-system", path.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) Fail("rm");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("rm -rf failed");
  return took;
}

double TimeSafeRemove(const std::string& path) {
  auto start = Clock::now();
  auto removed = appuninstall::SafeRemove(path);
  double took = Seconds(start);
  if (!removed) Fail(removed.error().Message());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--remove") {
    std::printf("SafeRemove %.3fs\n", TimeSafeRemove(argv[2]));
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <work folder> <rounds> <target> [folders] [files per folder]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const int rounds = std::atoi(argv[2]);
  const double target = std::atof(argv[3]);
  const int folders = argc > 4 ? std::atoi(argv[4]) : 10000;
  const int files = argc > 5 ? std::atoi(argv[5]) : 10;
  // The parent of a removed folder must be root's.
  const std::string ours = work + "/Saxel";
  const std::string theirs = work + "/rm-tree";
  double best_ours = 1e9;
  double best_rm = 1e9;
  for (int round = 0; round < rounds; ++round) {
    MakeTree(ours, folders, files);
    MakeTree(theirs, folders, files);
    ::sync();
    // Alternate who goes first, so that neither always finds the caches
    // as the other left them.
    if (round % 2 == 0) {
      best_ours = std::min(best_ours, TimeSafeRemove(ours));
      best_rm = std::min(best_rm, TimeRm(theirs));
    } else {
      best_rm = std::min(best_rm, TimeRm(theirs));
      best_ours = std::min(best_ours, TimeSafeRemove(ours));
    }
  }
  const double ratio = best_ours / best_rm;
  std::printf("tree of %d files in %d folders  SafeRemove %.3fs  rm -rf --one-file-system %.3fs\n", folders * files,
              folders, best_ours, best_rm);
  return bench::WithinTarget("ratio SafeRemove / rm -rf", ratio, target) ? 0 : 1;
}
