// Linux: the children come from /proc (each /proc/<pid>/stat names its
// parent and process group); each is held by a pidfd, so that a signal
// never reaches a process that took the number of one already gone, and
// poll() on the pidfds waits for them to end.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "webshell/children.h"

namespace webshell {

namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage; the system
// calls themselves are plain.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void PidfdSignal(int pidfd, int signal) { syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

struct Child {
  pid_t pid;
  platform::UniqueFd pidfd;
};

struct StatLine {
  char state;
  pid_t parent;
  pid_t group;
};

// "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold blanks and
// parentheses, so the fields are counted from its last ")".
std::optional<StatLine> ParseStat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  StatLine line{rest[0], 0, 0};
  auto number = [&rest](pid_t& out) {
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    rest.remove_prefix(blank + 1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    return ec == std::errc() && end != rest.data();
  };
  if (!number(line.parent) || !number(line.group)) return std::nullopt;
  return line;
}

std::optional<StatLine> ReadStat(const std::filesystem::path& folder) {
  auto fd = platform::OpenNoFollow(folder / "stat");
  if (!fd) return std::nullopt;
  auto text = platform::ReadAtMost(fd->get(), 4096);
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::vector<Child> OwnGroupChildren() {
  std::vector<Child> children;
  const pid_t self = getpid();
  const pid_t group = getpgrp();
  // A running child of ours in our group; a zombie has ended already.
  auto ours = [&](const std::optional<StatLine>& stat) {
    return stat && stat->parent == self && stat->group == group && stat->state != 'Z' && stat->state != 'X';
  };
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || last != name.data() + name.size() || pid == self) continue;
    if (!ours(ReadStat(it->path()))) continue;
    platform::UniqueFd pidfd(PidfdOpen(pid));
    // Read again once held: the number may have passed to a newcomer
    // between the first read and the open.
    if (!pidfd || !ours(ReadStat(it->path()))) continue;
    children.push_back(Child{pid, std::move(pidfd)});
  }
  return children;
}

// Waits until every child has ended or the grace time passed; gives those
// still running.
std::vector<Child> WaitForEnd(std::vector<Child> children, std::chrono::milliseconds grace,
                              std::vector<pid_t>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!children.empty()) {
    std::vector<pollfd> fds;
    for (const Child& c : children) fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    std::vector<Child> running;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (fds[i].revents != 0) {
        ended.push_back(children[i].pid);
      } else {
        running.push_back(std::move(children[i]));
      }
    }
    children = std::move(running);
  }
  return children;
}

}  // namespace

EndedChildren EndOwnChildren(std::chrono::milliseconds grace) {
  EndedChildren out;
  std::vector<Child> children = OwnGroupChildren();
  for (const Child& c : children) PidfdSignal(c.pidfd.get(), SIGTERM);
  std::vector<Child> stubborn = WaitForEnd(std::move(children), grace, out.ended);
  for (const Child& c : stubborn) PidfdSignal(c.pidfd.get(), SIGKILL);
  std::vector<pid_t> killed;
  std::vector<Child> left = WaitForEnd(std::move(stubborn), grace, killed);
  out.killed = std::move(killed);
  for (const Child& c : left) out.killed.push_back(c.pid);
  return out;
}

}  // namespace webshell
