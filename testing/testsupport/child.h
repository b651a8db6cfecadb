// A program of the test's in a child process of its own, its standard
// output on a pipe read line by line (and, when asked, its standard input
// on a pipe the test writes), for tests that talk to a helper while it
// runs. The child is started with posix_spawn, so a test with threads may
// start one; it inherits the test's environment, after the entries the
// test adds. It is not the process runner: the runner runs a program to its
// end, while these tests need it alive between their steps, and some need
// it to be their direct child (a pid they signal, wait for and see in
// /proc).
//
//   testsupport::Child peer({QV_PEER_PATH, "listen", socket});
//   EXPECT_EQ(peer.ReadLine(), "ready");
//   EXPECT_EQ(testsupport::ExitCode(peer.Stop(SIGTERM)), 0);
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // "NAME=value" entries put before the test's own environment, so that
  // they count over a variable of the same name.
  std::vector<std::string> env = {};
  // The child's standard input is a pipe of Send and CloseInput; without,
  // it is the test's own.
  bool input = false;
  // What the destructor sends a child still running before it reaps it.
  int endSignal = SIGKILL;
};

class Child {
 public:
  // Starts the program at argv[0] (a path) with argv as its arguments.
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id, until it is reaped.
  pid_t pid() const { return pid_; }

  // The next line of output without its line end; nullopt at the end of
  // the output or when nothing came in time (a guard against a hang only).
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::minutes(1));
  // Writes line and a line end to the child's input.
  void Send(const std::string& line);
  // Ends the child's input.
  void CloseInput();
  // Sends signal, then waits: the wait status (-1 once reaped already).
  int Stop(int signal);
  // Waits for the child's end: the wait status (-1 once reaped already).
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  int end_signal_ = SIGKILL;
  std::string buffer_;
};

// The exit code of a wait status, or -1 when the process did not exit (a
// signal ended it, or there was no status).
int ExitCode(int status);

}  // namespace testsupport
