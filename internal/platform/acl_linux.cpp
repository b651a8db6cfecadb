/*
 * Turns a file's POSIX ACL attributes into access entries and writes such an attribute back. When
 * a file has no access ACL, AccessEntries builds the same kind of list from the mode bits, so
 * callers handle one form; a missing default ACL stays an empty list. GrantNamedReaders replaces
 * the whole access ACL, and IsOwnerOnly judges the information and entries it is handed without
 * looking at the file.
 */
#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/files.h"

namespace platform {

namespace {

// The on-disk form of "system.posix_acl_access": a 32-bit version (2),
// then entries of a 16-bit tag, 16-bit permissions and 32-bit id, all
// little-endian.
constexpr std::uint32_t kAclVersion = 2;
// Only kAclUser and kAclGroup entries use their stored id when read; the owner and owning group
// take theirs from the file.
enum : std::uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};

// Starts at the highest byte, so the bytes 34 12 (hex) give 0x1234. With n up to 4 the result
// fits.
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
  // The size and the value come from separate calls, and the attribute can change between them: if
  // it grew, both are repeated, if it vanished, the file has no ACL, and if it shrank, the buffer
  // is cut to what was read.
  for (;;) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) {
      // A file system without ACL support is treated like a file without an ACL.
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
  // The length must be 4 plus a multiple of 8, such as 28 bytes for three entries.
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
      // An unknown tag fails the whole read, so no entry is dropped unnoticed.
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
  // Mode 0640 gives the owner 6, the owning group 4 and others 0.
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
  // Sorting a copy leaves the caller's list alone, and duplicates go: {1001, 1000, 1001} becomes
  // 1000, 1001.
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
  // Named entries require a mask, which limits them and the owning group. It includes read so that
  // the grants take effect: mode 0600 gets mask 4, and the file then shows 0640 while its group
  // entry stays 0.
  if (!sorted.empty()) entry(kAclMask, 4 | ((info.mode >> 3) & 7), kUndefinedId);
  entry(kAclOther, info.mode & 7, kUndefinedId);
  // Flags of 0 create the attribute or replace it, so named entries from before do not remain.
  if (::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return MakeSysError("fsetxattr", "system.posix_acl_access", errno);
  }
  return errors::Ok();
}

bool IsOwnerOnly(const FileInfo& info, const std::vector<AccessEntry>& entries, uid_t uid) {
  if (info.uid != uid || (info.mode & 077) != 0) return false;
  // With an ACL, the mode's group bits show the mask, so a mask of 0 can leave mode 0600 on a file
  // with named entries. Any such entry is refused, whatever its permissions.
  for (const AccessEntry& e : entries) {
    if (e.tag == AccessEntry::Tag::kNamedUser || e.tag == AccessEntry::Tag::kNamedGroup) return false;
  }
  return true;
}

}  // namespace platform
