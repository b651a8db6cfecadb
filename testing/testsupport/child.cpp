/*
 * Starts a program with posix_spawn, its standard output (and its input, when asked) on pipes, and
 * keeps the pid and the parent's pipe ends until it is stopped or waited for. A failed start
 * leaves all three at -1, which the other methods check, so they can still be called. ReadLine
 * cuts lines out of buffer_, which holds what was read beyond the last line returned.
 */
#include "testsupport/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) : end_signal_(options.endSignal) {
  if (argv.empty()) return;
  int in[2] = {-1, -1};
  int out[2];
  if (options.input && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (options.input) {
      ::close(in[0]);
      ::close(in[1]);
    }
    return;
  }
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> environment = options.env;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> env_pointers;
  for (auto& e : environment) env_pointers.push_back(e.data());
  env_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard streams while the
  // original pipe ends close at the exec.
  if (options.input) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while the parent holds out[1], ReadLine would never see
  // the output end.
  if (options.input) ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    if (options.input) ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) Stop(end_signal_);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines: of "one\ntwo\n" this call returns "one" and the next finds
    // "two" here without polling.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Worked out anew on each pass, so that a line arriving in pieces shares one limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::Send(const std::string& line) {
  const std::string all = line + "\n";
  if (in_ >= 0) (void)!::write(in_, all.data(), all.size());
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Child::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return Wait();
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Once reaped, the id may go to another process; clearing it keeps a later Stop or the
  // destructor from signalling that one.
  pid_ = -1;
  return waited < 0 ? -1 : status;
}

int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace testsupport
