// Runs a program and fails when any process it started outlives it:
//   outlive_check <program> [arguments...]
// It is a child subreaper, so every descendant of the program that is still
// there when the program ends is re-parented to it instead of to init. Each
// such process still running is named on standard error and killed, and
// everything re-parented is reaped before outlive_check ends, so that
// nothing of the run is left to write into the folders a test then
// removes. Exit status: the program's own (128 + signal when a signal ended
// it), or 3 when a process outlived it, or 2 when the program could not
// start.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/processes.h"

extern char** environ;

namespace {

// The processes whose parent is this one.
std::vector<testsupport::ProcessEntry> Children() {
  std::vector<testsupport::ProcessEntry> children;
  for (auto& process : testsupport::Processes()) {
    if (process.parent == getpid()) children.push_back(std::move(process));
  }
  return children;
}

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: outlive_check <program> [arguments...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "outlive_check: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  pid_t program = -1;
  if (int rc = posix_spawn(&program, argv[1], nullptr, nullptr, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "outlive_check: start %s: %s\n", argv[1], std::strerror(rc));
    return 2;
  }
  int status = 0;
  while (waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "outlive_check: wait for %s: %s\n", argv[1], std::strerror(errno));
      return 2;
    }
  }

  // What is still running now outlived the program; zombies had ended.
  int outlived = 0;
  for (const auto& p : Children()) {
    if (testsupport::Ended(p)) continue;
    std::fprintf(stderr, "outlive_check: process %d (%s) outlived the program\n", p.pid, p.name.c_str());
    ++outlived;
  }
  // Kill and reap everything re-parented here, also what the killed leave
  // behind in turn, for at most ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : Children()) {
      if (!testsupport::Ended(p)) kill(p.pid, SIGKILL);
    }
    int ignored = 0;
    pid_t reaped = waitpid(-1, &ignored, WNOHANG);
    if (reaped < 0 && errno == ECHILD) break;
    if (reaped <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (outlived > 0) return 3;
  return ExitStatus(status);
}
