// A second process for the change-lock tests: holds one lease on command.
//
//   zevkomutation_holder <lock path> acquire|acquire-for <app>|acquire-app <app> [--spawn-child]
//     prints "ok", "busy[ <holder>]" or "error <text>"; with --spawn-child it
//     then starts "sleep 60" (inheriting every descriptor that is not
//     close-on-exec) and prints "child <pid>". The line "release" on stdin
//     releases and prints "released" or "release-error <text>"; end of input
//     exits at once without releasing, as a crash would.
//   zevkomutation_holder <lock path> leak-child
//     the control case: locks the file itself through a descriptor WITHOUT
//     close-on-exec, starts "sleep 60", prints "child <pid>" and waits.
//   zevkomutation_holder <lock path> stress <count> <log file> [<app>]
//     takes <count> leases one after the other (anonymous, or named for
//     <app>), retrying while busy; under each it appends "begin <pid> <i>",
//     yields, and appends "end <pid> <i>" to the log. Prints "done" or
//     "error <text>".
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zevkomutation/coordinator.h"

extern char** environ;

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for each line
}

std::string BusyLine(const errors::Error& err) {
  std::string line = "busy";
  if (const auto* busy = errors::As<zevkomutation::BusyError>(err); busy != nullptr && !busy->Holder.empty()) {
    line += " " + busy->Holder;
  }
  return line;
}

pid_t SpawnSleep() {
  pid_t pid = -1;
  char sleep_name[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_name, seconds, nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Waits for "release" or the end of input.
[[noreturn]] void Serve(const zevkomutation::Lease& lease) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") {
      auto released = lease.Release();
      Say(released ? "released" : "release-error " + released.error().Message());
    }
  }
  // No destructor runs: whatever is still held is dropped by the kernel.
  _exit(0);
}

int Hold(const std::string& path, const std::vector<std::string>& args) {
  zevkomutation::Coordinator mutations(path);
  const std::string& mode = args[0];
  errors::Result<zevkomutation::Lease> lease = errors::New("usage");
  std::size_t next = 1;
  if (mode == "acquire") {
    lease = mutations.Acquire();
  } else if ((mode == "acquire-for" || mode == "acquire-app") && args.size() > 1) {
    lease = mode == "acquire-for" ? mutations.AcquireFor(args[1]) : mutations.AcquireApp(args[1]);
    next = 2;
  } else {
    Say("error usage");
    return 2;
  }
  if (!lease) {
    Say(errors::Is(lease.error(), zevkomutation::ErrBusy) ? BusyLine(lease.error())
                                                           : "error " + lease.error().Message());
    Serve(zevkomutation::Lease());
  }
  Say("ok");
  if (next < args.size() && args[next] == "--spawn-child") Say("child " + std::to_string(SpawnSleep()));
  Serve(*lease);
}

int LeakChild(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately inheritable
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    Say(std::string("error ") + std::strerror(errno));
    return 1;
  }
  Say("child " + std::to_string(SpawnSleep()));
  Serve(zevkomutation::Lease());
}

bool Append(const std::string& log, const std::string& line) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && ok;
}

int Stress(const std::string& path, int count, const std::string& log, const std::string& app) {
  zevkomutation::Coordinator mutations(path);
  const std::string pid = std::to_string(getpid());
  for (int i = 0; i < count; ++i) {
    errors::Result<zevkomutation::Lease> lease = errors::New("not yet");
    for (;;) {
      lease = app.empty() ? mutations.Acquire() : mutations.AcquireFor(app);
      if (lease || !errors::Is(lease.error(), zevkomutation::ErrBusy)) break;
      sched_yield();
    }
    if (!lease) {
      Say("error " + lease.error().Message());
      return 1;
    }
    const std::string n = std::to_string(i);
    if (!Append(log, "begin " + pid + " " + n + "\n")) {
      Say("error append");
      return 1;
    }
    // Give a second holder, if the lock let one in, the chance to interleave.
    for (int k = 0; k < 3; ++k) sched_yield();
    if (!Append(log, "end " + pid + " " + n + "\n")) {
      Say("error append");
      return 1;
    }
    if (auto released = lease->Release(); !released) {
      Say("error " + released.error().Message());
      return 1;
    }
  }
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Say("error usage");
    return 2;
  }
  std::string path = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args[0] == "leak-child") return LeakChild(path);
  if (args[0] == "stress" && args.size() >= 3) {
    return Stress(path, std::atoi(args[1].c_str()), args[2], args.size() > 3 ? args[3] : "");
  }
  return Hold(path, args);
}
