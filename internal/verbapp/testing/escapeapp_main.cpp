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
//     or "refused" when the kernel refused it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// The parent of a process, from its stat file; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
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

}  // namespace

int main() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 70;
  dir.assign(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  const std::string attempt = Read("try");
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
  } else {
    return 64;
  }
  Write("tried", attempt);
  for (;;) ::pause();
}
