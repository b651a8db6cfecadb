#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/filelayer_linux.h"
#include "platform/files.h"

namespace platform {

namespace detail {

namespace {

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

std::filesystem::path Joined(const std::vector<std::string>& names, const std::filesystem::path& root = "/") {
  std::filesystem::path out = root;
  for (const std::string& n : names) out /= n;
  return out;
}

errors::Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX + 1, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return MakeSysError("readlink", shown, errno);
  if (static_cast<std::size_t>(n) >= target.size()) return MakeSysError("readlink", shown, ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

errors::Result<Walked> Walk(const std::filesystem::path& above, const std::filesystem::path& named, int last_flags,
                            const WalkRule& rule, std::vector<UniqueFd>* held, std::vector<WalkStep>* record,
                            int* stopped, int from) {
  const bool resolve = rule.links == Links::kResolve;
  const uid_t user = rule.as.value_or(CurrentOwner());
  const std::optional<mode_t>& create_mode = rule.create_mode;
  const bool check_make_in = rule.check_make_in;
  // Below a folder the caller holds, by the caller's rule.
  const FolderRule* own = from >= 0 ? rule.caller : nullptr;
  const std::filesystem::path root = from >= 0 ? above : std::filesystem::path("/");
  const std::string shown = (named.empty() ? above : above / named).string();
  std::filesystem::path start = above;
  if (resolve && !start.is_absolute()) {
    std::error_code ec;
    start = std::filesystem::absolute(start, ec);
    if (ec) return MakeSysError("getcwd", shown, ec.value());
  }
  Components top = from >= 0 ? Components{} : Split(start);
  Components below = Split(named);
  if (from >= 0) {
    // Every element as the path gives it, an empty or ".." one for the
    // caller's rule to refuse where it stands.
    below.names.clear();
    for (const auto& element : named) {
      if (element != ".") below.names.push_back(element.native());
    }
  }
  std::vector<Pending> pending;  // the next component last
  for (auto it = below.names.rbegin(); it != below.names.rend(); ++it) pending.push_back({*it, false, true});
  for (auto it = top.names.rbegin(); it != top.names.rend(); ++it) pending.push_back({*it, false, !resolve});

  const bool absolute = resolve || top.absolute;
  std::vector<UniqueFd> chain;     // the held folders, "/" (or ".") first
  std::vector<std::string> names;  // the resolved names below "/"
  std::vector<int> steps;          // the record's step of each held folder
  // Keeps fd (a duplicate of it) as a step met in the held folder last.
  auto keep = [&](int fd, const std::string& name) -> errors::Result<void> {
    WalkStep step;
    step.parent = steps.empty() ? -1 : steps.back();
    step.name = name;
    step.fd.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!step.fd || ::fstat(step.fd.get(), &step.seen) != 0) return MakeSysError("fstat", shown, errno);
    record->push_back(std::move(step));
    return errors::Ok();
  };
  if (from >= 0) {
    chain.emplace_back(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (!chain.back()) return MakeSysError("dup", above.string(), errno);
  } else {
    chain.emplace_back(RawOpenAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!chain.back()) return MakeSysError("open", shown, errno);
  }
  if (record != nullptr) {
    TRY(keep(chain.back().get(), "/"));
    steps.push_back(static_cast<int>(record->size()) - 1);
  }
  if (resolve) TRY(CheckChainFolderOf(chain.back().get(), "/", user));
  int links_met = 0;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    // The caller's errors name the element met.
    auto element = [&] { return Joined(names, root) / next.name; };
    if (from >= 0 && (next.name.empty() || next.name == "..")) {
      return own != nullptr && own->not_plain ? own->not_plain(element())
                                               : MakeSysError("open", element().string(), EINVAL);
    }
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
      if (::mkdirat(dirfd, next.name.c_str(), *create_mode) != 0) {
        if (errno == EEXIST && own != nullptr && own->appeared) return own->appeared(element());
        if (errno != EEXIST) return MakeSysError("mkdir", own ? element().string() : shown, errno, Call::kCreateFolder);
      }
      fd = RawOpenAt(dirfd, next.name, flags, 0);
      // The caller's mode exactly: the umask may have taken bits away.
      if (fd >= 0 && own != nullptr) {
        const std::string made = "/proc/self/fd/" + std::to_string(fd);
        if (::chmod(made.c_str(), *create_mode) != 0) {
          const int err = errno;
          ::close(fd);
          return MakeSysError("chmod", element().string(), err);
        }
      }
    }
    if (fd < 0) {
      int err = OpenErrno(dirfd, next.name, errno);
      // A folder of another account's where the caller would make its own
      // is told as such, not as the bare denial of its contents.
      if (check_make_in && err == EACCES) TRY(CheckFolderToMakeIn(dirfd, Joined(names)));
      if (from >= 0) {
        if (err == ELOOP && own != nullptr && own->link) return own->link(element());
        return MakeSysError("open", element().string(), err);
      }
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
    if (own != nullptr && own->check != nullptr) TRY(own->check(fd, Joined(names, root)));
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


}  // namespace detail

using detail::CheckLinkInFolder;
using detail::kMaxLinks;
using detail::Links;
using detail::RawOpenAt;
using detail::ReadLinkAt;
using detail::Unsafe;
using detail::Walk;
using detail::Walked;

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

errors::Result<UniqueFd> OpenFolderNoFollow(const std::filesystem::path& path) {
  return std::move(TRY(Walk(path, {}, O_RDONLY, {})).fd);
}

errors::Result<UniqueFd> OpenFileNoFollow(const std::filesystem::path& path, int flags) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return MakeSysError("open", path.string(), EISDIR);
  }
  std::filesystem::path parent = path.parent_path();
  auto folder = Walk(parent.empty() ? std::filesystem::path(".") : parent, {}, O_PATH, {});
  auto fd = folder ? OpenAt(folder->fd.get(), name.string(), flags) : errors::Result<UniqueFd>(folder.error());
  if (!fd) {
    // Name the whole path, as an open of it would.
    if (const auto* sys = errors::As<SysError>(fd.error())) {
      return MakeSysError("open", path.string(), sys->err, sys->call);
    }
  }
  return fd;
}

errors::Result<UniqueFd> MakeFoldersNoFollow(const std::filesystem::path& path, mode_t mode) {
  detail::WalkRule rule;
  rule.create_mode = mode;
  return std::move(TRY(Walk(path, {}, O_RDONLY, rule)).fd);
}

errors::Result<std::vector<UniqueFd>> HoldFolderChain(const std::filesystem::path& path,
                                                      std::optional<mode_t> create_mode) {
  if (!path.is_absolute()) return MakeSysError("open", path.string(), EINVAL);
  std::vector<UniqueFd> held;
  detail::WalkRule rule;
  rule.create_mode = create_mode;
  rule.check_make_in = create_mode.has_value();
  TRY(Walk(path, {}, O_RDONLY, rule, &held));
  return held;
}

errors::Result<HeldPrefix> HoldExistingFolderChain(const std::filesystem::path& path) {
  if (!path.is_absolute()) return MakeSysError("open", path.string(), EINVAL);
  HeldPrefix out;
  TRY(Walk(path, {}, O_PATH, {}, &out.held, nullptr, &out.stopped));
  return out;
}

errors::Result<UniqueFd> HoldFolderBelow(int at, const std::filesystem::path& shown,
                                         const std::filesystem::path& below, const FolderRule& rule) {
  detail::WalkRule walk;
  walk.create_mode = rule.make;
  walk.caller = &rule;
  return std::move(TRY(Walk(shown, below, O_RDONLY, walk, nullptr, nullptr, nullptr, at)).fd);
}

errors::Result<UniqueFd> MakeFolders(const std::filesystem::path& path, mode_t mode) {
  return std::move(TRY(ResolveTrustedFolder(path, {}, mode)).fd);
}

errors::Result<TrustedFolder> ResolveTrustedFolder(const std::filesystem::path& above,
                                                   const std::filesystem::path& named,
                                                   std::optional<mode_t> create_mode) {
  detail::WalkRule rule;
  rule.links = Links::kResolve;
  rule.create_mode = create_mode;
  Walked walked = TRY(Walk(above, named, O_RDONLY, rule));
  return TrustedFolder{std::move(walked.fd), std::move(walked.path)};
}

errors::Result<TrustedFolder> ResolveTrustedFolderOf(uid_t account, const std::filesystem::path& above) {
  // A process that is not root keeps its own user's rule.
  detail::WalkRule rule;
  rule.links = Links::kResolve;
  if (CurrentOwner() == 0) rule.as = account;
  Walked walked = TRY(Walk(above, {}, O_RDONLY, rule));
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

}  // namespace platform
