#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/filelayer_linux.h"
#include "platform/files.h"
#include "platform/filesystemkind.h"
#include "platform/heldfolder.h"

namespace platform {

using detail::Links;
using detail::RawOpenAt;
using detail::Walk;
using detail::Walked;

errors::Result<HeldTrustedFolder> HeldTrustedFolder::Resolve(const std::filesystem::path& above) {
  if (!above.is_absolute()) return MakeSysError("open", above.string(), EINVAL);
  HeldTrustedFolder held;
  detail::WalkRule rule;
  rule.links = Links::kResolve;
  Walked walked = TRY(Walk(above, {}, O_PATH, rule, nullptr, &held.steps_));
  held.above_ = above;
  held.path_ = std::move(walked.path);
  held.fd_ = std::move(walked.fd);
  return held;
}

namespace {

// Counts the forks of this process in each child: a child shares its
// parent's inotify instance and mount table descriptor, and reading either
// there would take the events the parent is told of.
std::atomic<unsigned> heldFolderForks{0};

unsigned HeldFolderForks() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { heldFolderForks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return heldFolderForks.load(std::memory_order_relaxed);
}

// What a change to a folder of the walk, or to a name in it, raises: names
// added, removed or moved (a link replaced, a folder renamed), its owner,
// mode or ACL set, the folder itself removed or moved.
constexpr std::uint32_t kHeldChainEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

bool HeldTrustedFolder::Watch() {
  const unsigned born = HeldFolderForks();
  UniqueFd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!changes || steps_.empty()) return false;
  for (const detail::WalkStep& step : steps_) {
    if (S_ISLNK(step.seen.st_mode)) continue;  // its folder's watch sees it replaced
    // inotify does not hear of a change another machine makes.
    auto remote = OnNetworkFileSystem(step.fd.get());
    if (!remote || *remote) return false;
    // The held descriptor names the very inode met, whatever its path is now.
    const std::string held = "/proc/self/fd/" + std::to_string(step.fd.get());
    if (::inotify_add_watch(changes.get(), held.c_str(), kHeldChainEvents) < 0) return false;
  }
  // A mount over a folder of the walk raises no inotify event; the mount
  // table's descriptor polls with POLLPRI after any change to it.
  UniqueFd mounts(RawOpenAt(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0));
  if (!mounts) return false;
  // What changed between the walk and the watches is seen by one replay.
  if (!Replay()) return false;
  changes_ = std::move(changes);
  mounts_ = std::move(mounts);
  forks_ = born;
  return true;
}

bool HeldTrustedFolder::Holds() {
  if (steps_.empty()) return false;
  if (changes_) {
    if (HeldFolderForks() == forks_) {
      struct pollfd told[2] = {{changes_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
      const int n = ::poll(told, 2, 0);
      if (n == 0) return true;
      // Taken before the replay, so that a change during it is told next time.
      alignas(struct inotify_event) char events[4096];
      while (::read(changes_.get(), events, sizeof events) > 0) {
      }
    } else {
      changes_.Reset();
      mounts_.Reset();
    }
  }
  return Replay();
}

bool HeldTrustedFolder::Replay() {
  if (steps_.empty()) return false;
  for (detail::WalkStep& step : steps_) {
    struct stat now {};
    int rc = step.parent < 0 ? ::fstat(step.fd.get(), &now)
                             : ::fstatat(steps_[static_cast<std::size_t>(step.parent)].fd.get(), step.name.c_str(),
                                         &now, AT_SYMLINK_NOFOLLOW);
    const struct stat& seen = step.seen;
    if (rc != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || now.st_mode != seen.st_mode ||
        now.st_uid != seen.st_uid || now.st_gid != seen.st_gid) {
      return false;
    }
    if (S_ISLNK(now.st_mode)) continue;  // a link's target never changes
    // Names added or removed move the change time too: the folder is
    // checked again (its ACL) and, passing, taken as it is now.
    if (now.st_ctim.tv_sec != seen.st_ctim.tv_sec || now.st_ctim.tv_nsec != seen.st_ctim.tv_nsec) {
      if (!CheckChainFolder(step.fd.get(), step.name)) return false;
      step.seen = now;
    }
  }
  return true;
}

}  // namespace platform
