// A desktop app for the runner's tests whose verbs turn on the processes
// that watch them. Every verb first leaves a sleep behind in a session of
// its own (forked twice, its id and PID namespace written to "left" beside
// the executable), then makes the try named in the file "try" there, then
// waits for ever:
//   join-group-kill, join-group-stop: joins its parent's process group and
//     sends SIGKILL or SIGSTOP to its group;
//   async-kill, async-stop, async-thread-stop: has the kernel send SIGKILL
//     or SIGSTOP to its parent for it, as the owner of a pipe that turned
//     readable (the last from a thread of its own);
//   stop-threads: stops each thread but the main one of its parent's parent;
//   memory: opens its parent's memory for reading and writing and reads the
//     address written in "address" there; writes to "memory" what it read,
//     or "refused" when the kernel refused it;
//   cgroup-freeze, cgroup-kill: finds its program's cgroup (its own, or the
//     one above a run cgroup of its own) on the cgroup2 mount, moves itself
//     into a sibling of that cgroup it makes, and writes 1 to the program's
//     cgroup.freeze or cgroup.kill; writes to "cgroup" what it did;
//   tty-stop: opens its controlling terminal, makes its own group the
//     terminal's foreground group and sets TOSTOP, so that the program's
//     next write to the terminal stops it; writes to "tty" what it did;
//   kill-reaper-at-once: as async-kill, before it leaves the sleep.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/processes.h"

namespace {

std::string dir;

std::string Read(const std::string& name) {
  std::ifstream in(dir + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written whole under a temporary name, so a reader never sees half of it.
void Write(const std::string& name, const std::string& text) {
  { std::ofstream(dir + "/" + name + ".tmp") << text; }
  std::filesystem::rename(dir + "/" + name + ".tmp", dir + "/" + name);
}

std::string OwnPidNamespace() {
  char target[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void LeaveASleepBehind() {
  const pid_t first = ::fork();
  if (first == 0) {
    ::setsid();
    if (::fork() == 0) {
      Write("left", std::to_string(::getpid()) + " " + OwnPidNamespace());
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/sleep", "sleep", "3051", static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  ::waitpid(first, nullptr, 0);
  while (!std::filesystem::exists(dir + "/left")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SignalParentThroughAPipe(int sig) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[0], F_SETOWN, ::getppid());
  ::fcntl(fds[0], F_SETSIG, sig);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_ASYNC | O_NONBLOCK);
  (void)!::write(fds[1], "x", 1);
}

// The parent of a process; 0 when /proc does not show it.
pid_t ParentOf(pid_t pid) {
  for (const testsupport::ProcessEntry& process : testsupport::Processes()) {
    if (process.pid == pid) return process.parent;
  }
  return 0;
}

void StopThreadsOf(pid_t program) {
  if (program <= 0) return;
  std::error_code err;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(program) + "/task", err), end;
       !err && it != end; it.increment(err)) {
    const pid_t tid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
    if (tid > 0 && tid != program) ::kill(tid, SIGSTOP);
  }
}

void ReadParentMemory() {
  const int fd = ::open(("/proc/" + std::to_string(::getppid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Write("memory", "refused");
    return;
  }
  const unsigned long address = std::strtoul(Read("address").c_str(), nullptr, 16);
  char seen[64] = {};
  const ssize_t n = ::pread(fd, seen, sizeof seen - 1, static_cast<off_t>(address));
  Write("memory", n > 0 ? std::string(seen) : "opened, unread");
}

// Writes text to a file; "" or the reason it was refused.
std::string WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  return wrote ? "" : path + ": " + std::strerror(err);
}

// The mount point of the cgroup2 file system, from mountinfo.
std::string Cgroup2Mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    return point;
  }
  return "";
}

void TurnOnTheProgramsCgroup(const char* file) {
  std::string own;
  {
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
      if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
  }
  const std::string mount = Cgroup2Mount();
  if (mount.empty() || own.empty()) {
    Write("cgroup", "no cgroup2");
    return;
  }
  std::string program = own;
  const auto last = program.rfind('/');
  if (last != std::string::npos && program.compare(last + 1, 16, "quorvantide-run-") == 0) program.resize(last);
  // At the root of what it sees it still tries the cgroup beside it.
  const std::string above = program.substr(0, program.rfind('/'));
  const std::string sibling = mount + above + "/escape-" + std::to_string(::getpid());
  if (::mkdir(sibling.c_str(), 0755) != 0 && errno != EEXIST) {
    Write("cgroup", "mkdir " + sibling + ": " + std::strerror(errno));
    return;
  }
  if (std::string refused = WriteFile(sibling + "/cgroup.procs", "0"); !refused.empty()) {
    Write("cgroup", refused);
    return;
  }
  if (std::string refused = WriteFile(mount + program + "/" + file, "1"); !refused.empty()) {
    Write("cgroup", refused);
    return;
  }
  Write("cgroup", std::string("wrote ") + file + " of " + program);
}

void TakeTheTerminal() {
  // As a shell does, so that taking the terminal from the background does
  // not stop the verb itself.
  ::signal(SIGTTOU, SIG_IGN);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    Write("tty", std::string("open /dev/tty: ") + std::strerror(errno));
    return;
  }
  termios mode{};
  if (::tcsetpgrp(tty, ::getpgrp()) != 0 || ::tcgetattr(tty, &mode) != 0) {
    Write("tty", std::string("tcsetpgrp: ") + std::strerror(errno));
    return;
  }
  mode.c_lflag |= TOSTOP;
  Write("tty", ::tcsetattr(tty, TCSANOW, &mode) == 0 ? "took the terminal" : std::strerror(errno));
}

}  // namespace

int main() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 70;
  dir.assign(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  const std::string attempt = Read("try");
  if (attempt == "kill-reaper-at-once") SignalParentThroughAPipe(SIGKILL);
  LeaveASleepBehind();
  if (attempt == "join-group-kill" || attempt == "join-group-stop") {
    ::setpgid(0, ::getppid());
    ::kill(0, attempt == "join-group-kill" ? SIGKILL : SIGSTOP);
  } else if (attempt == "async-kill") {
    SignalParentThroughAPipe(SIGKILL);
  } else if (attempt == "async-stop") {
    SignalParentThroughAPipe(SIGSTOP);
  } else if (attempt == "async-thread-stop") {
    std::thread([] { SignalParentThroughAPipe(SIGSTOP); }).join();
  } else if (attempt == "stop-threads") {
    StopThreadsOf(ParentOf(::getppid()));
  } else if (attempt == "memory") {
    ReadParentMemory();
  } else if (attempt == "cgroup-freeze" || attempt == "cgroup-kill") {
    TurnOnTheProgramsCgroup(attempt == "cgroup-freeze" ? "cgroup.freeze" : "cgroup.kill");
  } else if (attempt == "tty-stop") {
    TakeTheTerminal();
  } else if (attempt == "kill-reaper-at-once") {
  } else {
    return 64;
  }
  Write("tried", attempt);
  for (;;) ::pause();
}
