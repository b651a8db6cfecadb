/*
 * Forks, runs prepare and execs in the child, and learns the outcome from the pipe: its end after
 * an exec, or a byte when prepare or execv failed.
 */
#include "testsupport/program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

pid_t StartProgram(const std::vector<std::string>& argv, const std::function<bool()>& prepare) {
  if (argv.empty()) return -1;
  // Built before the fork, so that the child need not allocate for its arguments.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ends[0]);
    if (!prepare || prepare()) ::execv(pointers[0], pointers.data());
    // A byte says the program did not start; an end without one, that it did.
    (void)!::write(ends[1], "x", 1);
    ::_exit(127);
  }
  ::close(ends[1]);
  char byte;
  ssize_t n;
  while ((n = ::read(ends[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ends[0]);
  if (n <= 0) return pid;
  // The caller gets no pid on failure, so the child is reaped here.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace testsupport
