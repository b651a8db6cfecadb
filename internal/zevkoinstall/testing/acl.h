// Writes POSIX ACLs for tests, in the kernel's extended-attribute form, so
// that cases with a second account need no setfacl.
#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zevkoinstall::testing {

struct ACLEntry {
  std::uint16_t tag;  // 0x01 owner, 0x02 named user, 0x04 group, 0x08 named group, 0x10 mask, 0x20 other
  std::uint16_t perms;
  std::uint32_t id = 0xffffffff;
};

inline constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kNamedGroup = 0x08, kMask = 0x10,
                               kOther = 0x20;

// Sets the access ACL (or, with default_acl, the default ACL of a folder).
// Entries must be in the kernel's order (by tag, then id). Gives errno or 0.
inline int SetACL(const std::filesystem::path& path, const std::vector<ACLEntry>& entries, bool default_acl = false) {
  std::string blob;
  auto put = [&blob](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perms, 2);
    put(e.id, 4);
  }
  const char* name = default_acl ? "system.posix_acl_default" : "system.posix_acl_access";
  return ::lsetxattr(path.c_str(), name, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

// owner rwx, the named user with perms, group ---, mask perms, other ---.
inline std::vector<ACLEntry> WithNamedUser(std::uint32_t uid, std::uint16_t perms) {
  return {{kOwner, 7}, {kUser, perms, uid}, {kGroup, 0}, {kMask, perms}, {kOther, 0}};
}

}  // namespace zevkoinstall::testing
