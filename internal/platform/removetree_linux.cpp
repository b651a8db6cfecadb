#include "platform/removetree.h"

#include <dirent.h>  // getdents64
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform {

namespace {

// One listing call reads this much: a folder of a few thousand entries in
// one system call.
constexpr std::size_t kListBytes = 256 * 1024;
// Folders held open on the way down; the ones above are closed and
// reopened from below on the way up.
constexpr std::size_t kHeldWindow = 256;
// Listings of one folder that kept gaining entries while it was emptied.
constexpr int kMaxPasses = 3;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

struct Frame {
  UniqueFd fd;
  std::string name;  // its name in the folder above
  FileIdentity id;
  std::vector<std::string> folders;  // listed subfolders still to remove
  bool listed = false;
  int passes = 0;  // listings
  int flips = 0;   // subfolders met as something else
};

int OpenFolderAt(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct Where {
  FileIdentity id;
  bool mount_root = false;
};

std::optional<Where> Locate(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) return std::nullopt;
  Where where;
  where.id = FileIdentity{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)};
  where.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return where;
}

class Removal {
 public:
  Removal(int dirfd, std::string_view shown) : top_dirfd_(dirfd), shown_(shown), buffer_(kListBytes / 8) {}

  errors::Result<void> Run(Frame top) {
    tree_dev_ = top.id.dev;
    stack_.push_back(std::move(top));
    while (!stack_.empty()) {
      if (!Step()) break;
    }
    if (first_) return *first_;
    return errors::Ok();
  }

 private:
  // One move of the walk; false when the walk cannot go on.
  bool Step() {
    Frame& here = stack_.back();
    if (!here.listed) {
      List(stack_.size() - 1);
      here.listed = true;
    }
    if (!here.folders.empty()) {
      std::string name = std::move(here.folders.back());
      here.folders.pop_back();
      Enter(std::move(name));
      return true;
    }
    return Leave();
  }

  // Unlinks every entry that is no folder and notes the folders.
  void List(std::size_t depth) {
    Frame& frame = stack_[depth];
    const int fd = frame.fd.get();
    char* data = reinterpret_cast<char*>(buffer_.data());
    const std::size_t size = buffer_.size() * sizeof(std::uint64_t);
    for (;;) {
      ssize_t n = ::getdents64(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Fail(MakeSysError("readdir", PathOf(depth, {}), errno));
        return;
      }
      if (n == 0) return;
      for (ssize_t pos = 0; pos < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(data + pos);
        pos += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) Fail(MakeSysError("stat", PathOf(depth, name), errno));
            continue;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
          frame.folders.emplace_back(name);
          continue;
        }
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        if (errno == EISDIR) {  // a folder now
          frame.folders.emplace_back(name);
          continue;
        }
        Fail(MakeSysError("remove", PathOf(depth, name), errno));
      }
    }
  }

  void Enter(std::string name) {
    const std::size_t depth = stack_.size() - 1;
    const int parent = stack_.back().fd.get();
    UniqueFd fd(OpenFolderAt(parent, name.c_str()));
    if (!fd) {
      int err = errno;
      if (err == ENOENT) return;
      if (err == ELOOP || err == ENOTDIR) {
        // No folder any more (a link or a file put in its place): only the
        // name goes.
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
        err = errno;
        if (err == EISDIR) {  // a folder again: once more, a few times
          Frame& here = stack_.back();
          if (++here.flips > kMaxPasses) {
            Fail(MakeSysError("remove", PathOf(depth, name), EBUSY));
          } else {
            here.folders.push_back(std::move(name));
          }
          return;
        }
      }
      Fail(MakeSysError("open", PathOf(depth, name), err));
      return;
    }
    std::optional<Where> where = Locate(fd.get());
    if (!where) {
      Fail(MakeSysError("stat", PathOf(depth, name), errno));
      return;
    }
    if (where->mount_root || where->id.dev != tree_dev_) {
      Fail(MakeSysError("remove", PathOf(depth, name), EXDEV));
      return;
    }
    Frame child;
    child.fd = std::move(fd);
    child.name = std::move(name);
    child.id = where->id;
    stack_.push_back(std::move(child));
    if (stack_.size() > kHeldWindow) stack_[stack_.size() - 1 - kHeldWindow].fd.Reset();
  }

  // The folder on top is empty as far as it was listed: remove it.
  bool Leave() {
    const std::size_t depth = stack_.size() - 1;
    int parent = top_dirfd_;
    if (depth > 0) {
      Frame& above = stack_[depth - 1];
      if (!above.fd) {
        UniqueFd up(OpenFolderAt(stack_[depth].fd.get(), ".."));
        std::optional<Where> where = up ? Locate(up.get()) : std::nullopt;
        if (!where || !(where->id == above.id)) {
          // Moved while it was emptied: what ".." names now is no part of
          // the tree.
          Fail(errors::Errorf("%w: %s", ErrReplaced, PathOf(depth - 1, {})));
          return false;
        }
        above.fd = std::move(up);
      }
      parent = above.fd.get();
    }
    Frame& here = stack_[depth];
    if (::unlinkat(parent, here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      if (err == ENOTEMPTY && !first_ && here.passes < kMaxPasses &&
          ::lseek(here.fd.get(), 0, SEEK_SET) == 0) {
        // Entries came in meanwhile: list it again.
        ++here.passes;
        here.listed = false;
        return true;
      }
      Fail(MakeSysError("remove", PathOf(depth, {}), err));
    }
    stack_.pop_back();
    return true;
  }

  // The shown path of the folder at depth, with name below it when given;
  // built only for a failure.
  std::string PathOf(std::size_t depth, std::string_view name) const {
    std::string out(shown_);
    for (std::size_t i = 1; i <= depth && i < stack_.size(); ++i) {
      out += '/';
      out += stack_[i].name;
    }
    if (!name.empty()) {
      out += '/';
      out += name;
    }
    return out;
  }

  void Fail(errors::Error err) {
    if (!first_) first_ = std::move(err);
  }

  int top_dirfd_;
  std::string shown_;
  dev_t tree_dev_ = 0;
  std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as the entries are
  std::vector<Frame> stack_;
  std::optional<errors::Error> first_;
};

}  // namespace

errors::Result<void> RemoveTreeAt(int dirfd, std::string_view name, std::string_view shown) {
  const std::string n(name);
  const std::string path(shown);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos) {
    return MakeSysError("remove", path, EINVAL);
  }
  // The name changes kind between looks only while someone else changes
  // it; after a few turns that is a failure.
  for (int turn = 0; turn < kMaxPasses; ++turn) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return errors::Ok();
      return MakeSysError("stat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) return errors::Ok();
      if (errno != EISDIR) return MakeSysError("remove", path, errno);
      continue;
    }
    UniqueFd fd(OpenFolderAt(dirfd, n.c_str()));
    if (!fd) {
      if (errno == ENOENT) return errors::Ok();
      if (errno == ELOOP || errno == ENOTDIR) continue;
      return MakeSysError("open", path, errno);
    }
    std::optional<Where> where = Locate(fd.get());
    if (!where) return MakeSysError("stat", path, errno);
    Frame top;
    top.fd = std::move(fd);
    top.name = n;
    top.id = where->id;
    return Removal(dirfd, shown).Run(std::move(top));
  }
  return MakeSysError("remove", path, EBUSY);
}

}  // namespace platform
