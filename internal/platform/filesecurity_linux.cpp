#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/filesecurity.h"
#include "platform/files.h"
#include "platform/identity.h"

namespace platform {

namespace {

// ACLs of NFSv4 (and the rich ACLs built on them) say more than the mode
// bits can show.
constexpr const char* kForeignACL = "system.nfs4_acl";

constexpr std::uint32_t kReadRights = kRightReadData | kRightReadEA | kRightReadAttributes;
constexpr std::uint32_t kWriteRights = kRightWriteData | kRightAppendData | kRightWriteEA | kRightWriteAttributes;

std::uint32_t RightsOf(unsigned perms, bool folder) {
  std::uint32_t mask = 0;
  if (perms & 4) mask |= kReadRights;
  if (perms & 2) mask |= kWriteRights | (folder ? kRightDeleteChild : 0);
  if (perms & 1) mask |= kRightExecute;
  return mask;
}

errors::Result<bool> HasAttribute(int fd, const char* name) {
  const bool by_path = (::fcntl(fd, F_GETFL) & O_PATH) != 0;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = by_path ? ::getxattr(proc.c_str(), name, nullptr, 0) : ::fgetxattr(fd, name, nullptr, 0);
  if (n >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return MakeSysError("fgetxattr", name, errno);
}

// Appends the entries of one ACL (or of the mode bits). Every Unix file has
// the group and other classes: one that grants nothing is no entry. In the
// kGranted form that holds for every entry, after the mask; in
// kEveryNamedEntry a named user or group stays whatever it or the mask
// grants, and the owning group counts by its own bits.
void AppendEntries(std::vector<SecurityEntry>& out, const std::vector<AccessEntry>& entries, bool folder,
                   bool inherited, AccessListForm form = AccessListForm::kGranted) {
  using Tag = AccessEntry::Tag;
  unsigned mask = 7;
  for (const AccessEntry& e : entries) {
    if (e.tag == Tag::kMask) mask = e.perms;
  }
  for (const AccessEntry& e : entries) {
    std::string sid;
    switch (e.tag) {
      case Tag::kMask: continue;
      case Tag::kOwner: sid = inherited ? std::string(kCreatorOwnerSID) : UserSID(e.id); break;
      case Tag::kNamedUser: sid = UserSID(e.id); break;
      case Tag::kOwningGroup: sid = inherited ? std::string(kCreatorGroupSID) : GroupSID(e.id); break;
      case Tag::kNamedGroup: sid = GroupSID(e.id); break;
      case Tag::kOther: sid = std::string(kEveryoneSID); break;
    }
    const bool named = e.tag == Tag::kNamedUser || e.tag == Tag::kNamedGroup;
    const unsigned perms = (named || e.tag == Tag::kOwningGroup) ? (e.perms & mask) : e.perms;
    const bool none = form == AccessListForm::kGranted ? perms == 0 : (!named && e.perms == 0);
    if (none) continue;
    std::uint8_t flags = inherited ? (kObjectInheritFlag | kContainerInheritFlag | kInheritOnlyFlag) : 0;
    out.push_back({kAccessAllowedEntry, flags, std::move(sid), RightsOf(perms, folder || inherited)});
  }
}

constexpr std::uint8_t kLastIgnorableEntry = 3;  // denied, audit, alarm

}  // namespace

AllowedEntries AllowedEntriesOf(const FileSecurity& security, bool include_inherit_only) {
  AllowedEntries out;
  if (security.dacl_kind != FileSecurity::DACL::kPresent) return out;
  for (const SecurityEntry& e : security.dacl) {
    if (e.type > kLastIgnorableEntry) return AllowedEntries{};
    if (e.type != kAccessAllowedEntry) continue;
    if ((e.flags & kInheritOnlyFlag) != 0 && !include_inherit_only) continue;
    out.entries.push_back({e.sid, e.mask});
  }
  out.judged = true;
  return out;
}

errors::Result<FileSecurity> SecurityOf(int fd, AccessListForm form) {
  if (form == AccessListForm::kGranted) return SecurityOf(fd);
  FileInfo file = TRY(Stat(fd));
  FileSecurity out;
  out.owner = UserSID(file.uid);
  if (file.IsSymlink()) return out;
  AppendEntries(out.dacl, TRY(AccessEntries(fd)), file.IsFolder(), false, form);
  out.control |= kDACLProtectedControl;
  return out;
}

errors::Result<FileSecurity> SecurityOf(int fd) {
  FileInfo file = TRY(Stat(fd));
  FileSecurity out;
  out.owner = UserSID(file.uid);
  if (TRY(HasAttribute(fd, kForeignACL))) {
    out.dacl.push_back({kAccessAllowedObjectEntry, 0, std::string(kEveryoneSID), 0});
  }
  AppendEntries(out.dacl, TRY(AccessEntries(fd)), file.IsFolder(), false);
  std::vector<AccessEntry> inherited;
  if (file.IsFolder()) inherited = TRY(DefaultAccessEntries(fd));
  AppendEntries(out.dacl, inherited, true, true);
  if (inherited.empty()) out.control |= kDACLProtectedControl;
  return out;
}

}  // namespace platform
