#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/filesystemkind.h"
#include "platform/heldfolder.h"
#include "platform/identity.h"

namespace platform {

namespace {

errors::Result<void> CheckLinkInFolder(int dirfd, std::string_view name, const std::filesystem::path& shown,
                                       uid_t user);
errors::Result<void> CheckChainFolderOf(int fd, const std::filesystem::path& shown, uid_t user);

bool IsSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A failed open of name in dirfd: when name is a symbolic link the
// failure is reported as ELOOP (a refused link) whatever errno the kernel
// chose (O_DIRECTORY gives ENOTDIR for a link).
int OpenErrno(int dirfd, const std::string& name, int err) {
  if (err == ELOOP || err == ENOTDIR || err == ENXIO) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  }
  return err;
}

int RawOpenAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsReadOnly(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0; }

// O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
// is cleared at once so that reads behave as usual.
errors::Result<void> ClearNonBlock(int fd, const std::string& path) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return MakeSysError("fcntl", path, errno);
  return errors::Ok();
}

struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};

Components Split(const std::filesystem::path& path) {
  Components out;
  std::string text = path.string();
  out.absolute = !text.empty() && text[0] == '/';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = text.find('/', i);
    if (next == std::string::npos) next = text.size();
    std::string name = text.substr(i, next - i);
    if (!name.empty() && name != ".") out.names.push_back(std::move(name));
    i = next + 1;
  }
  return out;
}

enum class Links { kRefuse, kResolve };

struct Walked {
  UniqueFd fd;
  std::filesystem::path path;  // the resolved path (Links::kResolve only)
};

// One component still to walk. A component that came from a link's
// target is never created (a link to nothing stays a missing folder).
struct Pending {
  std::string name;
  bool from_link = false;
  bool no_link = false;  // a link here is refused, not resolved
};

// Links resolved on one walk before it counts as a loop (the kernel's
// own limit).
constexpr int kMaxLinks = 40;

std::filesystem::path Joined(const std::vector<std::string>& names) {
  std::filesystem::path out = "/";
  for (const std::string& n : names) out /= n;
  return out;
}

errors::Error Unsafe(const std::filesystem::path& folder, UnsafeFolder::Reason reason, std::string detail,
                     std::optional<errors::Error> cause = std::nullopt) {
  std::vector<errors::Error> causes{ErrUnsafeFolder};
  if (cause) causes.push_back(*cause);
  return errors::Typed(UnsafeFolder{folder, reason},
                       errors::Sprintf("unsafe folder %q: %s", folder.string(), detail), std::move(causes));
}

errors::Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX + 1, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return MakeSysError("readlink", shown, errno);
  if (static_cast<std::size_t>(n) >= target.size()) return MakeSysError("readlink", shown, ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Walks the folders of above and then of named one at a time, each opened
// on the held descriptor of the one before (O_PATH: search permission
// suffices), the last opened again with last_flags. With create_mode set,
// missing folders are made with that mode.
//
// Links::kRefuse opens every component with O_NOFOLLOW, from "/" or the
// working folder. Links::kResolve walks from "/" (a relative path is
// taken from the working folder), reads each link met in above and walks
// its target in its place, ".." included, as the kernel would; a link in
// named is refused. Every folder of the resolved chain, "/" included,
// must pass CheckChainFolder. With held set, the whole chain is given there
// too, the last folder as reopened with last_flags. With record set
// (Links::kResolve), each step is kept there as it was met, seen before it
// was checked, so that a change after the snapshot shows in a replay.
// With stopped set (Links::kRefuse), a component that cannot be opened
// ends the walk instead of failing it: its errno is left there and the
// chain held so far is the result. The chain rule (Links::kResolve) is
// applied for as, the process's own user when not given.
errors::Result<Walked> Walk(const std::filesystem::path& above, const std::filesystem::path& named, int last_flags,
                            std::optional<mode_t> create_mode, Links links = Links::kRefuse,
                            std::vector<UniqueFd>* held = nullptr,
                            std::vector<detail::WalkStep>* record = nullptr, int* stopped = nullptr,
                            std::optional<uid_t> as = std::nullopt, bool check_make_in = false) {
  const bool resolve = links == Links::kResolve;
  const uid_t user = as.value_or(CurrentOwner());
  const std::string shown = (named.empty() ? above : above / named).string();
  std::filesystem::path start = above;
  if (resolve && !start.is_absolute()) {
    std::error_code ec;
    start = std::filesystem::absolute(start, ec);
    if (ec) return MakeSysError("getcwd", shown, ec.value());
  }
  Components top = Split(start);
  Components below = Split(named);
  std::vector<Pending> pending;  // the next component last
  for (auto it = below.names.rbegin(); it != below.names.rend(); ++it) pending.push_back({*it, false, true});
  for (auto it = top.names.rbegin(); it != top.names.rend(); ++it) pending.push_back({*it, false, !resolve});

  const bool absolute = resolve || top.absolute;
  std::vector<UniqueFd> chain;     // the held folders, "/" (or ".") first
  std::vector<std::string> names;  // the resolved names below "/"
  std::vector<int> steps;          // the record's step of each held folder
  // Keeps fd (a duplicate of it) as a step met in the held folder last.
  auto keep = [&](int fd, const std::string& name) -> errors::Result<void> {
    detail::WalkStep step;
    step.parent = steps.empty() ? -1 : steps.back();
    step.name = name;
    step.fd.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!step.fd || ::fstat(step.fd.get(), &step.seen) != 0) return MakeSysError("fstat", shown, errno);
    record->push_back(std::move(step));
    return errors::Ok();
  };
  chain.emplace_back(RawOpenAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!chain.back()) return MakeSysError("open", shown, errno);
  if (record != nullptr) {
    TRY(keep(chain.back().get(), "/"));
    steps.push_back(static_cast<int>(record->size()) - 1);
  }
  if (resolve) TRY(CheckChainFolderOf(chain.back().get(), "/", user));
  int links_met = 0;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    // ".." steps back to the folder held before: every folder held was
    // opened as what its name is (no link on a walk that refuses them), so
    // that folder is its parent as the kernel reads it. At the start of a
    // relative walk it climbs for real.
    if (next.name == ".." && (resolve || chain.size() > 1)) {
      if (chain.size() > 1) {
        chain.pop_back();
        names.pop_back();
        if (record != nullptr) steps.pop_back();
      }
      continue;
    }
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int dirfd = chain.back().get();
    int fd = RawOpenAt(dirfd, next.name, flags, 0);
    if (fd < 0 && errno == ENOENT && create_mode && !next.from_link) {
      if (check_make_in) TRY(CheckFolderToMakeIn(dirfd, Joined(names)));
      if (::mkdirat(dirfd, next.name.c_str(), *create_mode) != 0 && errno != EEXIST) {
        return MakeSysError("mkdir", shown, errno, Call::kCreateFolder);
      }
      fd = RawOpenAt(dirfd, next.name, flags, 0);
    }
    if (fd < 0) {
      int err = OpenErrno(dirfd, next.name, errno);
      // A folder of another account's where the caller would make its own
      // is told as such, not as the bare denial of its contents.
      if (check_make_in && err == EACCES) TRY(CheckFolderToMakeIn(dirfd, Joined(names)));
      if (stopped != nullptr && !resolve) {
        *stopped = err;
        break;
      }
      if (!resolve || (err != ELOOP && err != ENOTDIR)) return MakeSysError("open", shown, err);
      std::vector<std::string> here = names;
      here.push_back(next.name);
      if (err == ENOTDIR) {
        return Unsafe(Joined(here), UnsafeFolder::Reason::kNotFolder, "not a folder", MakeSysError("open", shown, err));
      }
      if (next.no_link) return MakeSysError("open", shown, ELOOP);
      TRY(CheckLinkInFolder(dirfd, next.name, Joined(here), user));
      if (++links_met > kMaxLinks) {
        return Unsafe(Joined(here), UnsafeFolder::Reason::kLinkLoop, "a link loop", MakeSysError("open", shown, ELOOP));
      }
      std::string target;
      if (record != nullptr) {
        // The link read is the one kept: read through its own descriptor.
        UniqueFd link(RawOpenAt(dirfd, next.name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!link) return MakeSysError("open", shown, errno);
        TRY(keep(link.get(), next.name));
        target = TRY(ReadLinkAt(link.get(), "", Joined(here).string()));
      } else {
        target = TRY(ReadLinkAt(dirfd, next.name, Joined(here).string()));
      }
      if (target.empty()) return MakeSysError("open", shown, ENOENT);
      Components through = Split(target);
      if (through.absolute) {
        chain.resize(1);
        names.clear();
        if (record != nullptr) steps.resize(1);
      }
      for (auto it = through.names.rbegin(); it != through.names.rend(); ++it) pending.push_back({*it, true, false});
      continue;
    }
    chain.emplace_back(fd);
    if (record != nullptr) {
      TRY(keep(fd, next.name));
      steps.push_back(static_cast<int>(record->size()) - 1);
    }
    names.push_back(next.name);
    if (resolve) TRY(CheckChainFolderOf(fd, Joined(names), user));
  }
  // The last folder again, as the caller asked for it: "." of the held one
  // is the same folder whatever was renamed meanwhile.
  Walked out;
  out.fd.Reset(RawOpenAt(chain.back().get(), ".", last_flags | O_DIRECTORY | O_CLOEXEC, 0));
  if (!out.fd) return MakeSysError("open", shown, errno);
  if (resolve) out.path = Joined(names);
  if (held) {
    chain.back() = std::move(out.fd);
    *held = std::move(chain);
  }
  return out;
}

}  // namespace

namespace {
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.id = FileIdentity{st.st_dev, st.st_ino};
  info.mode = st.st_mode;
  info.links = st.st_nlink;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.size = st.st_size;
  info.modifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.changedNs = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return info;
}
}  // namespace

errors::Result<FileInfo> Stat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return MakeSysError("fstat", "", errno);
  return InfoOf(st);
}

errors::Result<FileInfo> StatAt(int dirfd, std::string_view name) {
  std::string n(name);
  struct stat st;
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return MakeSysError("fstatat", n, errno);
  return InfoOf(st);
}

errors::Result<std::filesystem::path> FinalPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return MakeSysError("readlink", link, errno);
  if (static_cast<std::size_t>(n) >= buffer.size()) return MakeSysError("readlink", link, ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

std::string KernelPath(std::string_view path) {
  std::string text(path);
  if (text.empty() || text.front() != '/') return text;
  UniqueFd at(RawOpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!at) return text;
  std::vector<std::string> missing;  // below the deepest element reached
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = text.find('/', i);
    if (next == std::string::npos) next = text.size();
    std::string element = text.substr(i, next - i);
    i = next + 1;
    if (element.empty() || element == ".") continue;
    if (!missing.empty()) {
      if (element == "..") {
        missing.pop_back();
      } else {
        missing.push_back(std::move(element));
      }
      continue;
    }
    // Without O_NOFOLLOW: a link is read where it stands, as the kernel
    // reads it; nothing is opened for reading.
    UniqueFd down(RawOpenAt(at.get(), element, O_PATH | O_CLOEXEC, 0));
    if (down) {
      at = std::move(down);
    } else if (element != "..") {  // ".." of a file: the kernel reads nothing there either
      missing.push_back(std::move(element));
    }
  }
  auto final = FinalPath(at.get());
  if (!final) return text;
  std::string out = final->string();
  for (const std::string& element : missing) {
    if (out.back() != '/') out += '/';
    out += element;
  }
  return out;
}

bool HasDotDot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(i, next - i) == "..") return true;
    i = next + 1;
  }
  return false;
}

uid_t CurrentOwner() { return ::geteuid(); }

errors::Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path, int flags) {
  const std::string p = path.string();
  bool read_only = IsReadOnly(flags);
  int all = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (read_only ? O_NONBLOCK : 0);
  UniqueFd fd(RawOpenAt(AT_FDCWD, p, all, 0));
  if (!fd) return MakeSysError("open", p, OpenErrno(AT_FDCWD, p, errno));
  if (read_only && (flags & O_NONBLOCK) == 0) TRY(ClearNonBlock(fd.get(), p));
  return fd;
}

errors::Result<UniqueFd> Reopen(int fd, int flags) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd again(::open(proc.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!again) return MakeSysError("open", proc, errno);
  return again;
}

errors::Result<UniqueFd> OpenFolderNoFollow(const std::filesystem::path& path) {
  return std::move(TRY(Walk(path, {}, O_RDONLY, std::nullopt)).fd);
}

errors::Result<UniqueFd> OpenFileNoFollow(const std::filesystem::path& path, int flags) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return MakeSysError("open", path.string(), EISDIR);
  }
  std::filesystem::path parent = path.parent_path();
  auto folder = Walk(parent.empty() ? std::filesystem::path(".") : parent, {}, O_PATH, std::nullopt);
  auto fd = folder ? OpenAt(folder->fd.get(), name.string(), flags) : errors::Result<UniqueFd>(folder.error());
  if (!fd) {
    // Name the whole path, as an open of it would.
    if (const auto* sys = errors::As<SysError>(fd.error())) {
      return MakeSysError("open", path.string(), sys->err, sys->call);
    }
  }
  return fd;
}

errors::Result<UniqueFd> OpenAt(int dirfd, std::string_view name, int flags, mode_t mode) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("openat", n, EINVAL);
  bool read_only = IsReadOnly(flags);
  int all = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (read_only ? O_NONBLOCK : 0);
  UniqueFd fd(RawOpenAt(dirfd, n, all, mode));
  if (!fd) {
    int err = OpenErrno(dirfd, n, errno);
    return MakeSysError("openat", n, err, (flags & O_CREAT) ? Call::kCreateFile : Call::kFile);
  }
  if (read_only && (flags & O_NONBLOCK) == 0) TRY(ClearNonBlock(fd.get(), n));
  return fd;
}

errors::Result<UniqueFd> CreateExclusiveAt(int dirfd, std::string_view name, mode_t mode) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("create", n, EINVAL, Call::kCreateFile);
  UniqueFd fd(RawOpenAt(dirfd, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return MakeSysError("create", n, errno, Call::kCreateFile);
  return fd;
}

errors::Result<UniqueFd> MakeFoldersNoFollow(const std::filesystem::path& path, mode_t mode) {
  return std::move(TRY(Walk(path, {}, O_RDONLY, mode)).fd);
}

errors::Result<std::vector<UniqueFd>> HoldFolderChain(const std::filesystem::path& path,
                                                      std::optional<mode_t> create_mode) {
  if (!path.is_absolute()) return MakeSysError("open", path.string(), EINVAL);
  std::vector<UniqueFd> held;
  TRY(Walk(path, {}, O_RDONLY, create_mode, Links::kRefuse, &held, nullptr, nullptr, std::nullopt,
           create_mode.has_value()));
  return held;
}

errors::Result<HeldPrefix> HoldExistingFolderChain(const std::filesystem::path& path) {
  if (!path.is_absolute()) return MakeSysError("open", path.string(), EINVAL);
  HeldPrefix out;
  TRY(Walk(path, {}, O_PATH, std::nullopt, Links::kRefuse, &out.held, nullptr, &out.stopped));
  return out;
}

errors::Result<UniqueFd> MakeFolders(const std::filesystem::path& path, mode_t mode) {
  return std::move(TRY(ResolveTrustedFolder(path, {}, mode)).fd);
}

errors::Result<TrustedFolder> ResolveTrustedFolder(const std::filesystem::path& above,
                                                   const std::filesystem::path& named,
                                                   std::optional<mode_t> create_mode) {
  Walked walked = TRY(Walk(above, named, O_RDONLY, create_mode, Links::kResolve));
  return TrustedFolder{std::move(walked.fd), std::move(walked.path)};
}

errors::Result<TrustedFolder> ResolveTrustedFolderOf(uid_t account, const std::filesystem::path& above) {
  // A process that is not root keeps its own user's rule.
  const std::optional<uid_t> as = CurrentOwner() == 0 ? std::optional<uid_t>(account) : std::nullopt;
  Walked walked = TRY(Walk(above, {}, O_RDONLY, std::nullopt, Links::kResolve, nullptr, nullptr, nullptr, as));
  return TrustedFolder{std::move(walked.fd), std::move(walked.path)};
}

errors::Result<std::filesystem::path> ResolveTrustedPath(const std::filesystem::path& path) {
  std::filesystem::path next = path;
  for (int links_met = 0;; ++links_met) {
    const std::string name = next.filename().string();
    if (name.empty() || name == "." || name == "..") return TRY(ResolveTrustedFolder(next)).path;
    std::filesystem::path parent = next.parent_path();
    TrustedFolder folder = TRY(ResolveTrustedFolder(parent.empty() ? std::filesystem::path(".") : parent));
    struct stat st;
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return MakeSysError("stat", path.string(), errno);
    }
    std::filesystem::path here = folder.path / name;
    if (!S_ISLNK(st.st_mode)) return here;
    TRY(CheckLinkInFolder(folder.fd.get(), name, here, CurrentOwner()));
    if (links_met == kMaxLinks) {
      return Unsafe(here, UnsafeFolder::Reason::kLinkLoop, "a link loop", MakeSysError("open", path.string(), ELOOP));
    }
    std::string target = TRY(ReadLinkAt(folder.fd.get(), name, here.string()));
    if (target.empty()) return MakeSysError("stat", path.string(), ENOENT);
    next = target[0] == '/' ? std::filesystem::path(target) : folder.path / target;
  }
}

errors::Result<HeldTrustedFolder> HeldTrustedFolder::Resolve(const std::filesystem::path& above) {
  if (!above.is_absolute()) return MakeSysError("open", above.string(), EINVAL);
  HeldTrustedFolder held;
  Walked walked = TRY(Walk(above, {}, O_PATH, std::nullopt, Links::kResolve, nullptr, &held.steps_));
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

errors::Result<UniqueFd> OpenFollowing(const std::filesystem::path& path) {
  const std::string p = path.string();
  UniqueFd fd(RawOpenAt(AT_FDCWD, p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (!fd) return MakeSysError("open", p, errno);
  TRY(ClearNonBlock(fd.get(), p));
  return fd;
}

namespace {

// A large buffer about to be filled is backed by huge pages where the
// system gives them on request, and its pages are made present in one call:
// one fault per 4 KiB page costs more than the copy itself for a package of
// many megabytes. Either request may be refused; the read then faults in
// what it writes as before.
void PrepareLargeBuffer(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  void* aligned = reinterpret_cast<void*>(begin);
  (void)::madvise(aligned, end - begin, MADV_HUGEPAGE);
  (void)::madvise(aligned, end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

errors::Result<std::string> ReadAtMost(int fd, std::uint64_t max_bytes) {
  std::string out;
  // A regular file's size is known: the bytes are read straight into one
  // allocation, instead of through a buffer and a copy per doubling (which
  // for packages of hundreds of megabytes costs more than the reading).
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes));
    int failure = 0;
    // Not zero-filled first: only the bytes read are kept.
    out.resize_and_overwrite(want, [&](char* data, std::size_t) {
      PrepareLargeBuffer(data, want);
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::read(fd, data + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failure = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    if (failure != 0) return MakeSysError("read", "", failure);
    if (out.size() < want || out.size() == max_bytes) return out;  // the end of the file, or the limit
    // The file may have grown since fstat: read on to its end.
  }
  char buffer[1 << 16];
  while (out.size() < max_bytes) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("read", "", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

errors::Result<std::string> ReadAll(int fd, std::size_t max_bytes) {
  // One byte past the limit tells a file at the limit from a longer one.
  std::uint64_t limit = max_bytes == SIZE_MAX ? UINT64_MAX : std::uint64_t{max_bytes} + 1;
  std::string out = TRY(ReadAtMost(fd, limit));
  if (out.size() > max_bytes) return errors::Errorf("%w: more than %d bytes", ErrTooLarge, max_bytes);
  return out;
}

errors::Result<FileMapping> MapFile(int fd, std::size_t size) {
  if (size == 0) return FileMapping();
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return MakeSysError("mmap", "", errno);
  ::madvise(data, size, MADV_SEQUENTIAL);
  return FileMapping(data, size, [data, size] { ::munmap(data, size); });
}

errors::Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("write", "", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

errors::Result<void> Sync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return MakeSysError("fsync", path, errno);
  return errors::Ok();
}

errors::Result<void> ReplaceAt(int dirfd, std::string_view from_name, std::string_view to_name) {
  std::string from(from_name);
  std::string to(to_name);
  if (!IsSingleComponent(from) || !IsSingleComponent(to)) return MakeSysError("rename", from, EINVAL, Call::kRename);
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
    return MakeSysError("rename", from + " " + to, errno, Call::kRename);
  }
  if (::fsync(dirfd) != 0) return MakeSysError("fsync", "", errno);
  return errors::Ok();
}

errors::Result<void> RemoveAtIfSame(int dirfd, std::string_view name, const FileIdentity& expected) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("remove", n, EINVAL);
  FileInfo now = TRY(StatAt(dirfd, name));
  if (!(now.id == expected)) return errors::Errorf("%w: %s", ErrReplaced, n);
  if (::unlinkat(dirfd, n.c_str(), 0) != 0) return MakeSysError("remove", n, errno);
  return errors::Ok();
}

errors::Result<std::vector<std::string>> ListFolderAt(int dirfd, std::string_view shown) {
  const std::string where(shown);
  int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return MakeSysError("open", where, errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listing);
    return MakeSysError("opendir", where, error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return MakeSysError("readdir", where, error);
  return names;
}

namespace {

// The on-disk form of "system.posix_acl_access": a 32-bit version (2),
// then entries of a 16-bit tag, 16-bit permissions and 32-bit id, all
// little-endian.
constexpr std::uint32_t kAclVersion = 2;
enum : std::uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};

std::uint32_t Le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

namespace {

// The entries of one ACL attribute ("system.posix_acl_access" or
// "system.posix_acl_default"); an empty list when the file has none.
errors::Result<std::vector<AccessEntry>> AclAttribute(int fd, const FileInfo& info, const char* attribute) {
  std::vector<unsigned char> acl;
  // A descriptor opened with O_PATH has no attribute calls of its own; the
  // file it holds is reached through its /proc name instead.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const bool by_path = (::fcntl(fd, F_GETFL) & O_PATH) != 0;
  auto get = [&](void* buffer, std::size_t size) {
    return by_path ? ::getxattr(proc.c_str(), attribute, buffer, size) : ::fgetxattr(fd, attribute, buffer, size);
  };
  for (;;) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) break;
      return MakeSysError("fgetxattr", "", errno);
    }
    acl.resize(static_cast<std::size_t>(size));
    ssize_t got = get(acl.data(), acl.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      if (errno == ENODATA) {
        acl.clear();
        break;
      }
      return MakeSysError("fgetxattr", "", errno);
    }
    acl.resize(static_cast<std::size_t>(got));
    break;
  }

  std::vector<AccessEntry> out;
  using Tag = AccessEntry::Tag;
  if (acl.empty()) return out;
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || Le(acl.data(), 4) != kAclVersion) {
    return MakeSysError("fgetxattr", attribute, EINVAL);
  }
  for (std::size_t i = 4; i < acl.size(); i += 8) {
    auto tag = static_cast<std::uint16_t>(Le(&acl[i], 2));
    auto perms = static_cast<unsigned>(Le(&acl[i + 2], 2) & 7);
    std::uint32_t id = Le(&acl[i + 4], 4);
    switch (tag) {
      case kAclUserObj: out.push_back({Tag::kOwner, info.uid, perms}); break;
      case kAclUser: out.push_back({Tag::kNamedUser, id, perms}); break;
      case kAclGroupObj: out.push_back({Tag::kOwningGroup, info.gid, perms}); break;
      case kAclGroup: out.push_back({Tag::kNamedGroup, id, perms}); break;
      case kAclMask: out.push_back({Tag::kMask, 0, perms}); break;
      case kAclOther: out.push_back({Tag::kOther, 0, perms}); break;
      default: return MakeSysError("fgetxattr", attribute, EINVAL);
    }
  }
  return out;
}

}  // namespace

errors::Result<std::vector<AccessEntry>> AccessEntries(int fd) {
  FileInfo info = TRY(Stat(fd));
  std::vector<AccessEntry> out = TRY(AclAttribute(fd, info, "system.posix_acl_access"));
  if (!out.empty()) return out;
  using Tag = AccessEntry::Tag;
  out.push_back({Tag::kOwner, info.uid, static_cast<unsigned>((info.mode >> 6) & 7)});
  out.push_back({Tag::kOwningGroup, info.gid, static_cast<unsigned>((info.mode >> 3) & 7)});
  out.push_back({Tag::kOther, 0, static_cast<unsigned>(info.mode & 7)});
  return out;
}

errors::Result<std::vector<AccessEntry>> DefaultAccessEntries(int fd) {
  FileInfo info = TRY(Stat(fd));
  return AclAttribute(fd, info, "system.posix_acl_default");
}

errors::Result<void> GrantNamedReaders(int fd, const std::vector<uid_t>& readers) {
  FileInfo info = TRY(Stat(fd));
  std::vector<uid_t> sorted = readers;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string acl;
  auto put = [&acl](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) acl.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The kernel wants the entries ordered by tag, named ones by id.
  auto entry = [&put](std::uint16_t tag, unsigned perms, std::uint32_t id) {
    put(tag, 2);
    put(perms & 7, 2);
    put(id, 4);
  };
  constexpr std::uint32_t kUndefinedId = 0xffffffff;
  put(kAclVersion, 4);
  entry(kAclUserObj, (info.mode >> 6) & 7, kUndefinedId);
  for (uid_t uid : sorted) entry(kAclUser, 4, uid);
  entry(kAclGroupObj, (info.mode >> 3) & 7, kUndefinedId);
  if (!sorted.empty()) entry(kAclMask, 4 | ((info.mode >> 3) & 7), kUndefinedId);
  entry(kAclOther, info.mode & 7, kUndefinedId);
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return MakeSysError("fsetxattr", "system.posix_acl_access", errno);
  }
  return errors::Ok();
}

bool IsOwnerOnly(const FileInfo& info, const std::vector<AccessEntry>& entries, uid_t uid) {
  if (info.uid != uid || (info.mode & 077) != 0) return false;
  for (const AccessEntry& e : entries) {
    if (e.tag == AccessEntry::Tag::kNamedUser || e.tag == AccessEntry::Tag::kNamedGroup) return false;
  }
  return true;
}

namespace {

// Whether an account other than user (and root) may write info: its group
// or other bits, or an entry of its access ACL. A folder of the user's own
// that only the user's private group may write is written by the user
// alone, when private_group counts it so.
errors::Result<bool> WritableByOthers(int fd, const FileInfo& info, uid_t user, bool private_group) {
  auto entries = TRY(AccessEntries(fd));
  unsigned mask = 7;
  for (const AccessEntry& e : entries) {
    if (e.tag == AccessEntry::Tag::kMask) mask = e.perms;
  }
  auto othersInGroup = [&](gid_t gid) { return !(private_group && info.uid == user && IsPrivateGroupOf(gid, user)); };
  for (const AccessEntry& e : entries) {
    bool writes = false;
    switch (e.tag) {
      case AccessEntry::Tag::kOwner:
      case AccessEntry::Tag::kMask: break;
      case AccessEntry::Tag::kNamedUser: writes = e.id != user && e.id != 0 && (e.perms & mask & 2) != 0; break;
      case AccessEntry::Tag::kOwningGroup:
      case AccessEntry::Tag::kNamedGroup: writes = (e.perms & mask & 2) != 0 && othersInGroup(e.id); break;
      case AccessEntry::Tag::kOther: writes = (e.perms & 2) != 0; break;
    }
    if (writes) return true;
  }
  return false;
}

// Owned by root or user, and writable by no other account; a root-owned
// folder with the sticky bit passes whatever its write bits when
// sticky_passes.
errors::Result<void> CheckOwnedAndUnshared(int fd, const std::filesystem::path& shown, const FileInfo& info,
                                           uid_t user, bool private_group, bool sticky_passes = true) {
  if (info.uid != user && info.uid != 0) {
    return Unsafe(shown, UnsafeFolder::Reason::kOtherOwner,
                  errors::Sprintf("owned by another account (uid %d)", info.uid));
  }
  // Others may add names there but not move or remove root's or ours.
  if (sticky_passes && info.IsFolder() && info.uid == 0 && (info.mode & S_ISVTX) != 0) return errors::Ok();
  if (TRY(WritableByOthers(fd, info, user, private_group))) {
    return Unsafe(shown, UnsafeFolder::Reason::kOtherWriter, "writable by another account");
  }
  return errors::Ok();
}

// The kernel's protected-links rule, for the links the chain rule follows:
// in a folder that others may write (a sticky /tmp), a link is followed
// only when it is the user's, root's or the folder owner's; another
// account's link there would lead the user wherever that account chose.
errors::Result<void> CheckLinkInFolder(int dirfd, std::string_view name, const std::filesystem::path& shown,
                                       uid_t user) {
  const FileInfo folder = TRY(Stat(dirfd));
  const FileInfo link = TRY(StatAt(dirfd, name));
  if (link.uid == user || link.uid == 0 || link.uid == folder.uid) return errors::Ok();
  // A folder only its owner, root and the user may write holds no one
  // else's links but those root gave away.
  if (!TRY(WritableByOthers(dirfd, folder, user, true))) return errors::Ok();
  return Unsafe(shown, UnsafeFolder::Reason::kOtherOwner,
                errors::Sprintf("a link of another account (uid %d) in a folder others may write", link.uid));
}

// CheckChainFolder as user applies it.
errors::Result<void> CheckChainFolderOf(int fd, const std::filesystem::path& shown, uid_t user) {
  FileInfo info = TRY(Stat(fd));
  if (!info.IsFolder()) return Unsafe(shown, UnsafeFolder::Reason::kNotFolder, "not a folder");
  return CheckOwnedAndUnshared(fd, shown, info, user, true);
}

}  // namespace

errors::Result<void> CheckChainFolder(int fd, const std::filesystem::path& shown) {
  return CheckChainFolderOf(fd, shown, CurrentOwner());
}

errors::Result<void> CheckFolderToMakeIn(int fd, const std::filesystem::path& shown) {
  FileInfo info = TRY(Stat(fd));
  if (!info.IsFolder()) return Unsafe(shown, UnsafeFolder::Reason::kNotFolder, "not a folder");
  return CheckOwnedAndUnshared(fd, shown, info, CurrentOwner(), true, false);
}

errors::Result<void> CheckRootOnly(int fd, const std::filesystem::path& shown) {
  FileInfo info = TRY(Stat(fd));
  return CheckOwnedAndUnshared(fd, shown, info, 0, false);
}

}  // namespace platform
