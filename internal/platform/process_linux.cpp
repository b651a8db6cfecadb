#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_run.h"
#include "platform/syserror.h"

extern char** environ;

namespace platform {

namespace detail {
// The test seam's way in (testing/treehold.cpp): whether the machine offers
// a hold now, and the hold every whole-tree run takes (nullopt: as
// WholeTreeHold chose).
bool TreeHoldOfferedNow(TreeHold hold);
void SetForcedTreeHold(std::optional<TreeHold> hold);
}  // namespace detail

namespace {

// How long the output is still drained after the tree was killed: every
// writer is dead by then, the bound only guards against the unforeseen.
constexpr int kDrainMillis = 200;

// How often a waiting run looks whether its context was canceled.
constexpr std::chrono::milliseconds kCancelCheck{20};

// How long a reaper asked to end its run may take before it is looked at:
// one that is stopped then (by nothing of its own tree, which cannot reach
// it) is killed, so the run still returns; one still at work (a large tree
// takes a while to kill) is waited for.
constexpr std::chrono::seconds kReaperGrace{2};

// The program's path: as given when it holds a "/", else the first
// executable of that name on PATH (as a shell would find it, without one).
std::string LookPath(const std::filesystem::path& program) {
  std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Appends what the pipe holds now; false at end of file or on an error.
bool ReadSome(int fd, ProcessResult& result, std::size_t limit) {
  char buffer[16384];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::size_t room = result.output.size() < limit ? limit - result.output.size() : 0;
  std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
  // The output gets room for its whole cap at once, which costs memory
  // only as it is written: growing by doubling would, at its last step,
  // hold the old block beside the new one, half as much again as the cap.
  if (keep > 0 && result.output.capacity() < limit) result.output.reserve(limit);
  result.output.append(buffer, keep);
  if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
  return true;
}

// How long a run may wait before it looks at its context again: at most
// want, kCancelCheck, and the time left to its deadline (rounded up, and at
// least a millisecond, as a test's clock may stand still).
int WaitMillis(const context::Context& ctx, std::chrono::milliseconds want) {
  auto wait = std::min(want, kCancelCheck);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.clock().Now());
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
  }
  return static_cast<int>(wait.count());
}

int PollOnce(pollfd* fds, nfds_t count, int timeout) {
  int rc;
  do {
    rc = ::poll(fds, count, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

int WindowsExitCodeFromStatus(int status) {
  static constexpr int kCodes[] = {1223, 1602, 1603, 1605, 1618, 1639, 1641, 3010};
  for (int code : kCodes) {
    if (status == code % 256) return code;
  }
  return status;
}

int StatusForWindowsExitCode(int code) { return code % 256; }

namespace {

bool ReadExactly(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Message { kRead, kEnd, kBroken };

// One ExitMessage from the reaper; kEnd when status ended before any of it
// (the reaper closed it as it exits).
Message ReadMessage(int fd, detail::ExitMessage& message) {
  char* p = reinterpret_cast<char*>(&message);
  std::size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = ::read(fd, p + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == 0 && n == 0 ? Message::kEnd : Message::kBroken;
    got += static_cast<std::size_t>(n);
  }
  return Message::kRead;
}

// The errno a child reported before it could execute, or 0 once the
// report pipe closed unwritten (the program runs).
int StartError(int report) {
  int err = 0;
  return ReadExactly(report, &err, sizeof err) ? err : 0;
}

void Reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The stacks a run's reaper and its child run on, each above a guard page
// so that an overflow faults instead of writing into our memory. A few are
// kept for the next runs: mapping, guarding and unmapping them anew would
// cost each run three changes of our page tables, which every processor
// that ran one of our threads or reapers has to be told of.
class ReaperStacks {
 public:
  static errors::Result<ReaperStacks> Map() {
    if (char* kept = Pool().Take()) return ReaperStacks(kept);
    void* base = ::mmap(nullptr, 2 * kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
    if (base == MAP_FAILED) return MakeSysError("mmap", "", errno);
    ReaperStacks stacks(static_cast<char*>(base));
    if (::mprotect(stacks.base_, kGuardBytes, PROT_NONE) != 0 ||
        ::mprotect(stacks.base_ + kStackBytes, kGuardBytes, PROT_NONE) != 0) {
      return MakeSysError("mprotect", "", errno);
    }
    return stacks;
  }
  ReaperStacks(ReaperStacks&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
  ReaperStacks& operator=(ReaperStacks&&) = delete;
  // Only once the reaper that ran on them has been reaped.
  ~ReaperStacks() {
    if (base_ != nullptr && !Pool().Give(base_)) ::munmap(base_, 2 * kStackBytes);
  }
  void* childTop() const { return base_ + kStackBytes; }
  void* reaperTop() const { return base_ + 2 * kStackBytes; }

 private:
  static constexpr std::size_t kStackBytes = std::size_t{64} << 10;
  static constexpr std::size_t kGuardBytes = 4096;
  // Stacks no run uses; as many as runs at once, up to kKept.
  class Kept {
   public:
    char* Take() {
      std::lock_guard lock(mu_);
      return count_ > 0 ? bases_[--count_] : nullptr;
    }
    bool Give(char* base) {
      std::lock_guard lock(mu_);
      if (count_ == kKept) return false;
      bases_[count_++] = base;
      return true;
    }

   private:
    static constexpr std::size_t kKept = 4;
    std::mutex mu_;  // guards bases_ and count_
    char* bases_[kKept] = {};
    std::size_t count_ = 0;
  };
  static Kept& Pool() {
    static Kept* kept = new Kept;  // never destroyed: a run may end after exit's destructors
    return *kept;
  }
  explicit ReaperStacks(char* base) : base_(base) {}
  char* base_;
};

// The namespaces a whole tree runs in: a user namespace only when we are
// not root (root maps nothing and keeps its rights).
detail::NamespaceStart TreeNamespace() {
  const uid_t uid = ::geteuid();
  return {.mapUser = uid != 0, .uid = uid, .gid = ::getegid()};
}

// Sets up a whole tree's namespaces once in a process that then exits, to
// learn whether the kernel allows them (a kernel without unprivileged user
// namespaces, a container that refuses them or masks parts of /proc).
bool NamespaceOffered() {
  auto stacks = ReaperStacks::Map();
  if (!stacks) return false;
  const detail::NamespaceStart space = TreeNamespace();
  const pid_t probe = detail::ProbeNamespace(space, stacks->childTop());
  if (probe < 0) return false;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(probe), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return info.si_code == CLD_EXITED && info.si_status == 0;
}

bool CgroupOffered();

// Whether the machine offers a hold to our account now.
bool Offered(TreeHold hold) {
  switch (hold) {
    case TreeHold::kNamespace:
      return NamespaceOffered();
    case TreeHold::kCgroup:
      return CgroupOffered();
    case TreeHold::kSubreaper:
      return true;
  }
  return false;
}

// The first hold the machine offers, in the order of their strength.
TreeHold ProbeTreeHold() {
  for (TreeHold hold : {TreeHold::kNamespace, TreeHold::kCgroup}) {
    if (Offered(hold)) return hold;
  }
  return TreeHold::kSubreaper;
}

// The hold a test chose for the runs of this process, if any.
// (-1: none.)
std::atomic<int>& ForcedHold() {
  static std::atomic<int> forced{-1};
  return forced;
}

// Our own cgroup of the unified hierarchy ("0::/path" in /proc/self/cgroup),
// held open below the cgroup2 mount, or an empty descriptor.
UniqueFd OwnCgroup() {
  std::string own;
  {
    std::FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr) return {};
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::strncmp(line, "0::/", 4) == 0) {
        own = line + 4;
        if (!own.empty() && own.back() == '\n') own.pop_back();
      }
    }
    std::fclose(file);
  }
  // The mount of the unified hierarchy, and the part of it that it shows.
  std::string mountPoint, mountRoot;
  {
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr) return {};
    char line[8192];
    while (mountPoint.empty() && std::fgets(line, sizeof line, file) != nullptr) {
      std::string_view text(line);
      auto dash = text.find(" - ");
      if (dash == std::string_view::npos || text.substr(dash + 3).rfind("cgroup2 ", 0) != 0) continue;
      // id parent major:minor root point ...
      std::string_view fields[5];
      std::size_t at = 0;
      for (auto& field : fields) {
        auto end = text.find(' ', at);
        if (end == std::string_view::npos || end > dash) break;
        field = text.substr(at, end - at);
        at = end + 1;
      }
      if (fields[4].empty() || fields[4].find('\\') != std::string_view::npos) continue;
      mountRoot = std::string(fields[3]);
      mountPoint = std::string(fields[4]);
    }
    std::fclose(file);
  }
  if (mountPoint.empty()) return {};
  // Our cgroup as the mount shows it: below the mount's own root. One
  // outside it (a cgroup namespace shows it as "/.."), is not ours to use.
  const std::string root = mountRoot == "/" ? std::string() : mountRoot.substr(1) + "/";
  if (own.rfind(root, 0) != 0 || own.find("..") != std::string::npos) return {};
  const std::string below = own.substr(root.size());
  UniqueFd mount(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount || below.empty()) return mount;
  return UniqueFd(::openat(mount.get(), below.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The mount points of every cgroup file system (cgroup2, and cgroup of a
// hybrid machine) as our mount namespace shows them, read once, as a list
// ended by nullptr for a whole tree's child, which makes them read-only for
// its tree.
const char* const* CgroupMounts() {
  static const std::vector<std::string> points = [] {
    std::vector<std::string> found;
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr) return found;
    char line[8192];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      std::string_view text(line);
      auto dash = text.find(" - ");
      if (dash == std::string_view::npos) continue;
      const std::string_view type = text.substr(dash + 3);
      if (type.rfind("cgroup2 ", 0) != 0 && type.rfind("cgroup ", 0) != 0) continue;
      // id parent major:minor root point ...
      std::size_t at = 0;
      for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
        at = text.find(' ', at);
        if (at != std::string_view::npos) ++at;
      }
      if (at == std::string_view::npos) continue;
      const std::string_view point = text.substr(at, text.find(' ', at) - at);
      // A point with an escaped character is left out rather than misnamed.
      if (!point.empty() && point.find('\\') == std::string_view::npos) found.emplace_back(point);
    }
    std::fclose(file);
    return found;
  }();
  static const std::vector<const char*> list = [] {
    std::vector<const char*> names;
    for (const std::string& point : points) names.push_back(point.c_str());
    names.push_back(nullptr);
    return names;
  }();
  return list.data();
}

// Writes text to a file of a held cgroup folder; 0 or an errno.
int WriteCgroupFile(int dir, const char* name, std::string_view text) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
}

// Whether a cgroup holds no process now, from its cgroup.events (held).
bool Unpopulated(int events) {
  char text[256];
  ssize_t n;
  do {
    n = ::pread(events, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;  // the folder is gone
  text[n] = '\0';
  return std::strstr(text, "populated 0") != nullptr;
}

// The names of the cgroups right below a held cgroup folder (a cgroup
// folder holds only its interface files and the cgroups below it).
std::vector<std::string> CgroupsBelow(int dir) {
  std::vector<std::string> below;
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return below;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return below;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type == DT_DIR && name != "." && name != "..") below.emplace_back(name);
  }
  ::closedir(entries);
  return below;
}

// Removes a cgroup below a held folder with the cgroups below it, deepest
// first; the kernel refuses one that still holds a process.
void RemoveCgroup(int parent, const std::string& name, int depth = 0) {
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || depth > 32) return;
  for (const std::string& below : CgroupsBelow(dir.get())) RemoveCgroup(dir.get(), below, depth + 1);
  dir.Reset();
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Removes the run cgroups below ours that a process which has gone left
// behind (killed before it could remove them): quorvantide-run-<pid>-<n>
// whose <pid> names no process. One still holding a process stays, as the
// kernel refuses to remove it. Swept before each run cgroup is made.
void RemoveLeftRunCgroups(int parent) {
  static constexpr std::string_view kPrefix = "quorvantide-run-";
  for (const std::string& name : CgroupsBelow(parent)) {
    if (name.rfind(kPrefix, 0) != 0) continue;
    long pid = 0;
    auto [end, ec] = std::from_chars(name.data() + kPrefix.size(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() + name.size() || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RemoveCgroup(parent, name);
  }
}

// A cgroup of one run, below ours: made before the child starts, which
// enters it before it executes; ending it kills every process in it at
// once (cgroup.kill, which also catches one being forked) and waits until
// it is empty, and the folder is removed.
class RunCgroup {
 public:
  static errors::Result<RunCgroup> Make() {
    static std::atomic<unsigned> made{0};
    RunCgroup group;
    group.parent_ = OwnCgroup();
    if (!group.parent_) return MakeSysError("open", "own cgroup", ENOENT);
    RemoveLeftRunCgroups(group.parent_.get());
    char name[64];
    std::snprintf(name, sizeof name, "quorvantide-run-%d-%u", static_cast<int>(::getpid()), made++);
    if (::mkdirat(group.parent_.get(), name, 0755) != 0) return MakeSysError("mkdir", name, errno);
    group.name_ = name;
    group.dir_.Reset(::openat(group.parent_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!group.dir_) return MakeSysError("open", name, errno);
    group.procs_.Reset(::openat(group.dir_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!group.procs_) return MakeSysError("open", "cgroup.procs", errno);
    group.events_.Reset(::openat(group.dir_.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!group.events_) return MakeSysError("open", "cgroup.events", errno);
    return group;
  }
  RunCgroup(RunCgroup&&) noexcept = default;
  RunCgroup& operator=(RunCgroup&&) = delete;
  ~RunCgroup() { End(); }

  int procs() const { return procs_.get(); }
  // cgroup.events, which signals a change as an exceptional condition.
  int events() const { return events_.get(); }
  bool Empty() const { return !events_ || Unpopulated(events_.get()); }
  // Whether we may write its cgroup.kill.
  bool Killable() const { return dir_ && ::faccessat(dir_.get(), "cgroup.kill", W_OK, AT_EACCESS) == 0; }

  // Kills every process in the cgroup (and in any the tree made below it),
  // waits until it is empty and removes it; any number of times.
  void End() {
    if (!dir_) return;
    if (!Empty() && WriteCgroupFile(dir_.get(), "cgroup.kill", "1") == 0) {
      // Killed processes leave it as they exit; nothing can stop that.
      while (!Empty()) {
        pollfd fd{events_.get(), POLLPRI, 0};
        PollOnce(&fd, 1, 100);
      }
    }
    procs_.Reset();
    events_.Reset();
    dir_.Reset();
    RemoveCgroup(parent_.get(), name_);
  }

 private:
  RunCgroup() = default;
  UniqueFd parent_, dir_, procs_, events_;
  std::string name_;
};

// Whether our account may hold a run in a cgroup of its own: one made
// below ours, a process moved into it and cgroup.kill written.
bool CgroupOffered() {
  auto group = RunCgroup::Make();
  if (!group) return false;
  const pid_t probe = ::fork();
  if (probe < 0) return false;
  if (probe == 0) ::_exit(::write(group->procs(), "0", 1) == 1 ? 0 : 1);
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && group->Killable();
}

// The first child of a process, by the id it has in our PID namespace, or
// 0: a child started in a namespace of the reaper's own has another id
// there.
pid_t FirstChildOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[32];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  text[n] = '\0';
  return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

// Whether a process is stopped (or held by a tracer), from /proc.
bool Stopped(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text[n] = '\0';
  // The state follows the name, which may itself hold ") ".
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}

// Ends a run's tree on every way out: the reaper kills every process of
// the run and exits, and it is reaped before its stack goes.
class ReaperGuard {
 public:
  ReaperGuard(pid_t reaper, int control) : reaper_(reaper), control_(control) {}
  ReaperGuard(const ReaperGuard&) = delete;
  ReaperGuard& operator=(const ReaperGuard&) = delete;
  ~ReaperGuard() { Finish(); }

  // The reaper's pidfd, readable once it can be reaped.
  void WatchExit(int fd) { exit_ = fd; }
  // Asks the reaper to end the tree; any number of times, also once it
  // is gone.
  void EndTree() {
    if (reaper_ <= 0 || gone_) return;
    if (!asked_) {
      asked_ = true;
      askedAt_ = std::chrono::steady_clock::now();
    }
    char stop = 0;
    while (::send(control_, &stop, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
  // Kills a reaper that was asked to end the tree, has not within
  // kReaperGrace and is stopped: it would hold the run for ever. Its child
  // dies with it; what else its tree holds is then no longer ours to end.
  void EndOverdue() {
    if (reaper_ <= 0 || gone_ || !asked_ || killed_) return;
    if (std::chrono::steady_clock::now() - askedAt_ < kReaperGrace) return;
    if (!Stopped(reaper_)) return;
    killed_ = true;
    ::kill(reaper_, SIGKILL);
  }
  // The reaper closed its end of status: it ended the tree and is exiting.
  void Gone() { gone_ = true; }
  // Whether the reaper was killed for not answering.
  bool Overdue() const { return killed_; }
  // Ends the tree and returns once every process of the run is gone (or,
  // for a reaper that does not answer, once it is).
  void Finish() {
    if (reaper_ <= 0) return;
    EndTree();
    if (exit_ >= 0 && !gone_) {
      pollfd fd{exit_, POLLIN, 0};
      for (;;) {
        int rc = ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kReaperGrace).count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && !killed_) {
          if (!Stopped(reaper_)) continue;
          killed_ = true;
          ::kill(reaper_, SIGKILL);
        }
        break;
      }
    }
    Reap(reaper_);
    reaper_ = -1;
  }

 private:
  pid_t reaper_;
  const int control_;
  int exit_ = -1;
  bool gone_ = false;
  bool asked_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point askedAt_{};
};

// Where a reaper leaves its outcome: our memory when it shares it, else a
// page shared with it.
class SharedOutcome {
 public:
  static errors::Result<SharedOutcome> Map(bool shared) {
    SharedOutcome outcome;
    if (shared) {
      void* page = ::mmap(nullptr, sizeof(detail::ReaperOutcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
      if (page == MAP_FAILED) return MakeSysError("mmap", "", errno);
      outcome.page_ = new (page) detail::ReaperOutcome;
    }
    return outcome;
  }
  SharedOutcome(SharedOutcome&& other) noexcept : own_(other.own_), page_(std::exchange(other.page_, nullptr)) {}
  SharedOutcome& operator=(SharedOutcome&&) = delete;
  // Only once the reaper has been reaped.
  ~SharedOutcome() {
    if (page_ != nullptr) ::munmap(page_, sizeof(detail::ReaperOutcome));
  }
  detail::ReaperOutcome& get() { return page_ != nullptr ? *page_ : own_; }

 private:
  SharedOutcome() = default;
  detail::ReaperOutcome own_;
  detail::ReaperOutcome* page_ = nullptr;
};

// Binds this thread to the processor it runs on, keeping its own set in
// own; false when it stays as it was.
bool BindToThisProcessor(cpu_set_t& own) {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof own, &own) != 0) return false;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  return ::sched_setaffinity(0, sizeof here, &here) == 0;
}

errors::Result<ProcessResult> StartDetached(const std::string& path, detail::ChildStart start) {
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return MakeSysError("open", "/dev/null", errno);
  start.in = start.out = start.err = devnull.get();
  start.report = report_write.get();
  const pid_t first = ::fork();
  if (first < 0) return MakeSysError("fork", path, errno);
  if (first == 0) detail::RunDetached(start);
  report_write.Reset();
  devnull.Reset();
  // The first child exits once the program is forked; the program itself
  // is init's child from then on and never ours to wait for.
  Reap(first);
  if (int err = StartError(report_read.get()); err != 0) return MakeSysError("start", path, err);
  return ProcessResult{};
}

}  // namespace

TreeHold WholeTreeHold() {
  // Probed again when the account changed, or whether our process may be
  // looked into (the kernel owns the /proc files of one that may not, so
  // it cannot map its account into a namespace).
  struct Probed {
    uid_t uid;
    int dumpable;
    TreeHold hold;
  };
  static std::mutex mu;
  static std::optional<Probed> probed;  // guarded by mu
  const uid_t uid = ::geteuid();
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  std::lock_guard lock(mu);
  if (const int forced = ForcedHold().load(); forced >= 0) return static_cast<TreeHold>(forced);
  if (!probed || probed->uid != uid || probed->dumpable != dumpable) probed = Probed{uid, dumpable, ProbeTreeHold()};
  return probed->hold;
}

bool detail::TreeHoldOfferedNow(TreeHold hold) { return Offered(hold); }

void detail::SetForcedTreeHold(std::optional<TreeHold> hold) { ForcedHold() = hold ? static_cast<int>(*hold) : -1; }

const char* TreeHoldName(TreeHold hold) {
  switch (hold) {
    case TreeHold::kNamespace:
      return "PID namespace";
    case TreeHold::kCgroup:
      return "cgroup";
    case TreeHold::kSubreaper:
      return "subreaper";
  }
  return "subreaper";
}

errors::Result<ProcessResult> RunProcess(const context::Context& ctx, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, const ProcessOptions& options) {
  return detail::RunProcessWith(ctx, program, args, options, {});
}

errors::Result<ProcessResult> detail::RunProcessWith(const context::Context& ctx, const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const ProcessOptions& options, const RunSeam& seam) {
  TRY(ctx.Err());
  std::string path = options.executable >= 0 ? program.string() : LookPath(program);
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program.string());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = PointersTo(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (options.env) {
    env_texts = *options.env;
    envp = PointersTo(env_texts);
  }
  std::string dir = options.workingDir.string();
  detail::ChildStart start{
      .path = path.c_str(),
      .executable = options.executable,
      .keepExecutable = seam.executableIsScript,
      .argv = argv.data(),
      .envp = options.env ? envp.data() : environ,
      .dir = dir.empty() ? nullptr : dir.c_str(),
      .newSession = seam.newSession,
      .wholeRoot = seam.askedBy.has_value(),
  };
  if (seam.askedBy && (options.detached || ::geteuid() != 0)) return MakeSysError("start", path, EPERM);
  if (options.detached) {
    auto started = StartDetached(path, start);
    if (started && options.onStarted) options.onStarted();
    return started;
  }

  using Capture = ProcessOptions::Capture;
  UniqueFd out_read, out_write;
  const bool given = seam.standardStreams.has_value();
  if (options.capture != Capture::kNothing && !given) {
    int out_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
    out_read.Reset(out_fds[0]);
    out_write.Reset(out_fds[1]);
  }
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);
  // A socket, not a pipe: a word sent after the reaper exited must not
  // raise SIGPIPE in our program.
  int control_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_fds) != 0) return MakeSysError("socketpair", "", errno);
  UniqueFd control_read(control_fds[0]), control_write(control_fds[1]);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return MakeSysError("open", "/dev/null", errno);
  start.in = devnull.get();
  start.out = out_write ? out_write.get() : devnull.get();
  start.err = options.capture == Capture::kBothStreams ? out_write.get() : devnull.get();
  if (given) {
    // The child moves them onto 0, 1 and 2 one by one: a given descriptor
    // among those could be overwritten before it is moved.
    for (int fd : *seam.standardStreams) {
      if (fd < 3) return MakeSysError("start", path, EBADF);
    }
    start.in = (*seam.standardStreams)[0];
    start.out = (*seam.standardStreams)[1];
    start.err = (*seam.standardStreams)[2];
  }
  start.report = report_write.get();
  const TreeHold hold = options.wholeTree ? WholeTreeHold() : TreeHold::kSubreaper;
  // Made before the reaper and removed after it was reaped.
  std::optional<RunCgroup> cgroup;
  if (options.wholeTree && hold == TreeHold::kCgroup) {
    cgroup.emplace(TRY(RunCgroup::Make()));
    start.cgroupProcs = cgroup->procs();
  }
  const int keep[] = {devnull.get(), out_write.get(), report_write.get(), status_write.get(),
                      control_read.get(), options.executable, out_read.get(), start.in, start.out, start.err,
                      start.cgroupProcs};

  auto stacks = TRY(ReaperStacks::Map());
  // A reaper that does not share our memory tells its outcome through a
  // page it shares with us.
  const bool ownMemory = options.wholeTree && hold != TreeHold::kNamespace;
  auto shared = TRY(SharedOutcome::Map(ownMemory));
  detail::ReaperOutcome& outcome = shared.get();
  detail::ReaperStart reaperStart{
      .child = start,
      .wholeTree = options.wholeTree,
      .hold = hold,
      .space = TreeNamespace(),
      .parent = ::getpid(),
      .parentGroup = ::getpgrp(),
      .status = status_write.get(),
      .control = control_read.get(),
      .output = out_read.get(),
      .outcome = &outcome,
      .keep = keep,
      .keepCount = static_cast<int>(std::size(keep)),
      .reaperStack = stacks.reaperTop(),
      .childStack = stacks.childTop(),
      .askedBy = seam.askedBy ? static_cast<long>(*seam.askedBy) : -1,
      .cgroupMounts = options.wholeTree ? CgroupMounts() : nullptr,
  };
  // The reaper starts on the processor this thread runs on, and its child
  // runs there too until it executed: a short verb then runs where its
  // caller waits, as a shell's child does, every hand-off between the three
  // is a wake-up on one processor instead of one signalled to another
  // (dear in a virtual machine), and the child is not moved at its exec.
  // The reaper gives the child, and itself, our set back as soon as the
  // child executed; only a whole-tree run does this, as nothing the child
  // starts before then can outlive the run still bound.
  cpu_set_t own;
  const bool bound = options.wholeTree && BindToThisProcessor(own);
  if (bound) {
    reaperStart.childAffinity = &own;
    reaperStart.childAffinityBytes = sizeof own;
  }
  const pid_t reaper = detail::StartReaper(reaperStart);
  if (bound) ::sched_setaffinity(0, sizeof own, &own);
  if (reaper < 0) return MakeSysError("clone", path, -reaper);
  // The reaper's end is seen on a pidfd once it can be reaped. Our own copy
  // of status keeps its exit from ending status first, which would wake us
  // while it is still exiting; without a pidfd that end is what we wait for.
  UniqueFd reaper_exit(static_cast<int>(::syscall(SYS_pidfd_open, reaper, 0)));
  ReaperGuard guard{reaper, control_write.get()};
  if (!reaper_exit) status_write.Reset();
  guard.WatchExit(reaper_exit.get());
  out_write.Reset();
  report_write.Reset();
  control_read.Reset();
  devnull.Reset();

  const int err = StartError(report_read.get());
  if (err != 0 || __atomic_load_n(&outcome.started, __ATOMIC_ACQUIRE) != 1) {
    guard.Finish();
    return MakeSysError("start", path, err != 0 ? err : ECHILD);
  }
  if (options.onStarted) options.onStarted();
  if (seam.onStartedProcess) {
    const bool inNamespace = reaperStart.wholeTree && reaperStart.hold == TreeHold::kNamespace;
    seam.onStartedProcess(inNamespace ? FirstChildOf(reaper) : static_cast<pid_t>(outcome.child));
  }

  // The context is looked at whenever a wait ends: at its deadline, and
  // every kCancelCheck for a cancellation from another thread.
  bool killed = false;
  auto watch = [&] {
    if (!killed && ctx.Done()) {
      killed = true;
      guard.EndTree();
    }
    if (killed) guard.EndOverdue();
  };

  ProcessResult result;
  // The reaper tells the exit, which it waits for on a pidfd: on status
  // while the output is still open, else in outcome as it exits. The output
  // is read meanwhile, since a child may close it long before it exits.
  detail::ExitMessage ended;
  bool exited = false;
  bool told = true;
  bool reaperGone = false;
  bool open = static_cast<bool>(out_read);
  while (!exited) {
    pollfd fds[3];
    nfds_t count = 0;
    int pipe_at = -1, exit_at = -1;
    fds[count++] = {status_read.get(), POLLIN, 0};
    if (open) {
      fds[count] = {out_read.get(), POLLIN, 0};
      pipe_at = static_cast<int>(count++);
    }
    if (reaper_exit) {
      fds[count] = {reaper_exit.get(), POLLIN, 0};
      exit_at = static_cast<int>(count++);
    }
    if (PollOnce(fds, count, WaitMillis(ctx, std::chrono::milliseconds::max())) < 0) break;
    watch();
    if (pipe_at >= 0 && fds[pipe_at].revents != 0) open = ReadSome(out_read.get(), result, options.outputLimit);
    if (fds[0].revents != 0) {
      switch (ReadMessage(status_read.get(), ended)) {
        case Message::kRead:
          break;
        case Message::kEnd:
          reaperGone = true;
          guard.Gone();
          break;
        case Message::kBroken:
          told = false;
          break;
      }
      exited = true;
    } else if (exit_at >= 0 && fds[exit_at].revents != 0) {
      reaperGone = true;
      guard.Gone();
      exited = true;
    }
  }
  if (cgroup && reaperGone && __atomic_load_n(&outcome.known, __ATOMIC_ACQUIRE) != 1) {
    // The tree ended its reaper, and the child died with it, but what else
    // it started is still in the cgroup: the run lasts until that is empty
    // or the context ends.
    while (!cgroup->Empty()) {
      pollfd fds[2] = {{cgroup->events(), POLLPRI, 0}, {open ? out_read.get() : -1, POLLIN, 0}};
      if (PollOnce(fds, 2, WaitMillis(ctx, std::chrono::milliseconds::max())) < 0) break;
      if (ctx.Done()) {
        killed = true;
        break;
      }
      if (fds[1].revents != 0) open = ReadSome(out_read.get(), result, options.outputLimit);
    }
    // Ended with the context, not after a wait for the output it holds.
    if (killed) cgroup->End();
  }
  if (open && !killed && options.outputWait > context::Duration::zero()) {
    // What the child left behind may still write; it lives until the
    // output closes or the wait passes.
    auto until = std::chrono::steady_clock::now() + options.outputWait;
    while (open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) break;
      pollfd fd{out_read.get(), POLLIN, 0};
      if (PollOnce(&fd, 1, WaitMillis(ctx, left + std::chrono::milliseconds(1))) < 0) break;
      watch();
      if (fd.revents != 0) open = ReadSome(out_read.get(), result, options.outputLimit);
    }
    result.outputLeftOpen = open;
    if (open) {
      out_read.Reset();
      open = false;
    }
  }
  guard.EndTree();
  // The cgroup's end leaves no writer, whatever became of the reaper.
  if (cgroup) cgroup->End();
  // A stopped reaper leaves writers alive: the drain ends with its grace
  // whatever they still write.
  const auto drainUntil = std::chrono::steady_clock::now() + kReaperGrace;
  while (open && std::chrono::steady_clock::now() < drainUntil) {
    pollfd fd{out_read.get(), POLLIN, 0};
    if (PollOnce(&fd, 1, kDrainMillis) <= 0) break;
    open = ReadSome(out_read.get(), result, options.outputLimit);
  }
  // Returns once every process of the run is gone.
  guard.Finish();
  if (reaperGone) {
    told = __atomic_load_n(&outcome.known, __ATOMIC_ACQUIRE) == 1;
    ended = outcome.ended;
  }

  if (cgroup) {
    // Our program, not the reaper, ended the tree: it was held to the end,
    // also when its reaper was ended or stopped.
    if (killed && (!told || guard.Overdue())) {
      auto err = ctx.Err();
      return errors::Errorf("run %s: %w", program.string(), err ? context::Canceled : err.error());
    }
    // The tree ended its reaper, and its child with it, and left nothing:
    // how the child ended is not known.
    if (!told) {
      return errors::Errorf("run %s: %w: its reaper, a %s, was ended", program.string(), ErrTreeNotHeld,
                            TreeHoldName(TreeHold::kCgroup));
    }
  } else if (reaperStart.wholeTree && reaperStart.hold == TreeHold::kSubreaper && (!told || guard.Overdue())) {
    // The reaper was ended or stopped (by its tree, or by another program
    // of the account), so the tree was not held to the end.
    return errors::Errorf("run %s: %w: its reaper, a %s, was %s", program.string(), ErrTreeNotHeld,
                          TreeHoldName(TreeHold::kSubreaper), told ? "stopped" : "ended");
  }
  if (!told) return MakeSysError("wait", path, ECHILD);
  if (ended.code == CLD_EXITED) {
    result.exitCode = options.windowsExitCodes ? WindowsExitCodeFromStatus(ended.status) : ended.status;
  } else {
    result.signal = ended.status;
    if (killed && ended.status == SIGKILL) {
      auto err = ctx.Err();
      return errors::Errorf("run %s: %w", program.string(), err ? context::Canceled : err.error());
    }
  }
  return result;
}

}  // namespace platform
