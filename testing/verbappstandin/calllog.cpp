#include "verbappstandin/calllog.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "platform/testing/liveness.h"
#include "testsupport/processes.h"
#include "verbappstandin/fixture.h"

namespace verbappstandin {

// The keys must match those in CallFromJSON, which fills in a default for a key it does not find,
// so a mismatch would lose the value without an error.
nlohmann::json ToJSON(const Call& c) {
  return {{"role", c.role},       {"app", c.app},
          {"argv", c.argv},       {"exe", c.exe},
          {"cwd", c.cwd},
          {"kind", c.kind},       {"hold_output", c.holdOutput},
          {"double_fork", c.doubleFork}, {"pid", c.pid},
          {"pid_namespace", c.pidNamespace},
          {"ppid", c.ppid},       {"pgid", c.pgid},
          {"sid", c.sid},         {"start_time", c.startTime},
          {"stdin", c.stdinKind}, {"stdout", c.stdoutKind},
          {"stderr", c.stderrKind}};
}

Call CallFromJSON(const nlohmann::json& j) {
  Call c;
  c.role = j.value("role", "");
  c.app = j.value("app", "");
  c.argv = j.value("argv", std::vector<std::string>{});
  c.exe = j.value("exe", "");
  c.cwd = j.value("cwd", "");
  c.kind = j.value("kind", "");
  c.holdOutput = j.value("hold_output", false);
  c.doubleFork = j.value("double_fork", false);
  c.pid = j.value("pid", 0);
  c.pidNamespace = j.value("pid_namespace", "");
  c.ppid = j.value("ppid", 0);
  c.pgid = j.value("pgid", 0);
  c.sid = j.value("sid", 0);
  c.startTime = j.value("start_time", std::uint64_t{0});
  c.stdinKind = j.value("stdin", "");
  c.stdoutKind = j.value("stdout", "");
  c.stderrKind = j.value("stderr", "");
  return c;
}

errors::Result<std::vector<Call>> ReadCalls(const std::filesystem::path& folder) {
  auto fd = platform::OpenNoFollow(folder / kLogFile);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return std::vector<Call>{};
    return fd.error();
  }
  auto text = TRY(platform::ReadAll(fd->get()));
  std::vector<Call> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The false argument turns exceptions off, so a broken line comes back as a discarded value.
    // An empty line counts as broken too, but the newline that ends the log yields no extra line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return errors::Errorf("verbappstandin: bad log line %q in %s", line, (folder / kLogFile).string());
    }
    calls.push_back(CallFromJSON(j));
  }
  return calls;
}

namespace {

// The call's process by its id in our PID namespace, or 0 when it is gone.
pid_t OurPidOf(const Call& call) { return platform::testing::OuterPid(call.pid, call.pidNamespace); }

}  // namespace

bool Running(const Call& call) {
  const pid_t pid = OurPidOf(call);
  if (pid <= 0) return false;
  auto s = testsupport::Process(pid);
  // A live process with the same id but another start time is a different process, so the logged
  // one is taken as gone.
  return s && s->startTime == call.startTime && !testsupport::Ended(*s);
}

// Sleeps in poll on one pidfd for each call that still runs. Calls already over are left out, so
// with none running it returns at once.
errors::Result<void> WaitAllGone(const std::vector<Call>& calls, std::chrono::milliseconds deadline) {
  // A pidfd opened before the start time is compared names that very
  // process, and becomes readable when it ends.
  std::vector<platform::UniqueFd> watched;
  // Runs parallel to watched and fds: index i means the same process in all three. The pointers
  // refer into calls.
  std::vector<const Call*> whose;
  for (const auto& c : calls) {
    platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, OurPidOf(c), 0)));
    if (fd.get() < 0 || !Running(c)) continue;
    watched.push_back(std::move(fd));
    whose.push_back(&c);
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<pollfd> fds;
  for (const auto& fd : watched) fds.push_back(pollfd{.fd = fd.get(), .events = POLLIN, .revents = 0});
  std::size_t ended = 0;
  while (ended < fds.size()) {
    // Computed anew each round, so that neither a signal nor one process ending early extends the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time that is left.
    if (n < 0 && errno != EINTR) return platform::MakeSysError("poll", "", errno);
    for (auto& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        p.fd = -1;  // poll skips negative descriptors
        ++ended;
      }
    }
  }
  std::string running;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // An entry not set to -1 has not been seen to end. The pid shown is the logged one, which can
    // differ from the id in this namespace.
    if (fds[i].fd >= 0) running += errors::Sprintf(" %d (%s %s)", whose[i]->pid, whose[i]->role, whose[i]->kind);
  }
  if (running.empty()) return errors::Ok();
  return errors::Errorf("verbappstandin: still running:%s", running);
}

// Sends the signal without waiting for the processes to end; WaitAllGone does the waiting.
void KillRunning(const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    if (Running(c)) ::kill(OurPidOf(c), SIGKILL);
  }
}

}  // namespace verbappstandin
