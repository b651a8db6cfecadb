/*
 * Runs a function in a forked child and brings its text back through a pipe, read to its end, and
 * its return value as the exit status.
 */
#include "testsupport/answer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

ChildAnswer AnswerInChild(const std::function<int(std::string& text)>& body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {};
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string text;
    const int code = body(text);
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(pipefd[1], text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipefd[1]);
  ChildAnswer answer;
  char buffer[4096];
  // The pipe is emptied before the child is waited for: a child with more text than the pipe holds
  // blocks in write until it is read here.
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status keeps eight bits, so a body returning 256 reads as 0.
  answer.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return answer;
}

}  // namespace testsupport
