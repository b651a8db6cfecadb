// The Linux realisation of the checker's private-file table.
//
// Identities are the platform's mapping of Windows accounts
// (platform/identity.h): uid 0 is LocalSystem (and an effective uid 0 is an
// elevated token whose Administrators group may own files), any other user
// is "S-1-22-1-<uid>", a group "S-1-22-2-<gid>"; the "other" class of the
// mode bits is Everyone. The
// access list is synthesised from the mode bits and the POSIX access ACL:
// the owner entry, a group or other class that grants anything, and every
// named user or group whatever it grants. A link at the path is opened
// itself (O_PATH), as a reparse point would be, so that the rules see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hubupdate/privatefile.h"
#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "seam/crypto/random.h"

namespace hubupdate {

namespace {

std::string userSID(uid_t uid) { return platform::UserSID(uid); }
std::string groupSID(gid_t gid) { return platform::GroupSID(gid); }

errors::Result<Token> linuxToken() {
  Token token{platform::EffectiveUserSID(), {}};
  // An elevated token carries Administrators as a possible owner.
  if (platform::IsElevated()) token.groups.push_back({std::string(kAdministratorsSID), kSEGroupOwner | 0x7});
  return token;
}

errors::Result<platform::UniqueFd> linuxOpen(const std::filesystem::path& path) {
  auto fd = platform::OpenNoFollow(path, O_RDONLY);
  if (fd || !errors::Is(fd.error(), platform::ErrSymlink)) return fd;
  // The link itself, never its target: the rules then refuse it by type.
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return platform::MakeSysError("open", path.string(), errno);
  return platform::UniqueFd(raw);
}

errors::Result<FileStandardInfo> linuxQueryInfo(int fd) {
  auto st = TRY(platform::Stat(fd));
  FileStandardInfo info;
  if (st.IsRegular()) {
    info.type = FileStandardInfo::Type::kRegular;
  } else if (st.IsFolder()) {
    info.type = FileStandardInfo::Type::kDirectory;
  } else if (st.IsSymlink()) {
    info.type = FileStandardInfo::Type::kReparsePoint;
  } else {
    info.type = FileStandardInfo::Type::kOther;  // FIFO, socket, device
  }
  info.links = st.links;
  info.id = st.id;
  info.size = st.size;
  return info;
}

errors::Result<FileSecurity> linuxQuerySecurity(int fd) {
  auto st = TRY(platform::Stat(fd));
  FileSecurity security;
  security.owner = userSID(st.uid);
  // A link opened by O_PATH has no access list to read; its mode says all.
  if (st.IsSymlink()) return security;
  auto entries = TRY(platform::AccessEntries(fd));
  using Tag = platform::AccessEntry::Tag;
  for (const platform::AccessEntry& e : entries) {
    switch (e.tag) {
      case Tag::kOwner:
        if (e.perms != 0) security.dacl.push_back({kAccessAllowedACE, userSID(e.id)});
        break;
      case Tag::kNamedUser:
        security.dacl.push_back({kAccessAllowedACE, userSID(e.id)});
        break;
      case Tag::kOwningGroup:
        if (e.perms != 0) security.dacl.push_back({kAccessAllowedACE, groupSID(e.id)});
        break;
      case Tag::kNamedGroup:
        security.dacl.push_back({kAccessAllowedACE, groupSID(e.id)});
        break;
      case Tag::kMask:
        break;  // bounds the other entries; grants nothing itself
      case Tag::kOther:
        if (e.perms != 0) security.dacl.push_back({kAccessAllowedACE, std::string(kEveryoneSID)});
        break;
    }
  }
  return security;
}

// Only the one descriptor the checker writes maps onto mode bits: the
// owner-only descriptor of the effective user.
errors::Result<platform::UniqueFd> linuxCreate(int dirfd, std::string_view name, std::string_view sddl) {
  if (sddl != ownerOnlySDDL(platform::EffectiveUserSID())) {
    return errors::Errorf("hubupdate: unsupported security descriptor %q", sddl);
  }
  return platform::CreateExclusiveAt(dirfd, name, 0600);
}

// Missing folders are made owner-only; links among the folders above the
// cache file are followed as the Windows folder creation follows them, since
// only the cache file itself is judged.
errors::Result<platform::UniqueFd> linuxMakeFolders(const std::filesystem::path& path) {
  return platform::MakeFolders(path, 0700);
}

errors::Result<void> linuxDelete(int dirfd, std::string_view name, int fd) {
  auto st = TRY(platform::Stat(fd));
  return platform::RemoveAtIfSame(dirfd, name, st.id);
}

}  // namespace

PrivateFilePlatform LinuxPrivateFilePlatform() {
  PrivateFilePlatform t;
  t.currentEffectiveToken = linuxToken;
  t.openFile = linuxOpen;
  t.queryFileInformation = linuxQueryInfo;
  t.queryFileSecurity = linuxQuerySecurity;
  t.readFile = [](int fd) { return platform::ReadAll(fd); };
  t.mapFile = platform::MapFile;
  t.createWindowsFile = linuxCreate;
  t.setWindowsFileInformation = linuxDelete;
  t.writeFile = [](int fd, std::string_view bytes) { return platform::WriteAll(fd, bytes); };
  t.flushFile = [](int fd) { return platform::Sync(fd); };
  t.renameFile = [](int dirfd, std::string_view from, std::string_view to) {
    return platform::ReplaceAt(dirfd, from, to);
  };
  t.makeFolders = linuxMakeFolders;
  t.randomBytes = [](std::size_t n) { return crypto::RandomBytes(n); };
  return t;
}

}  // namespace hubupdate
