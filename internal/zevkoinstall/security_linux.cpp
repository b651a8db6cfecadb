// The Linux realisation of the security table: descriptors as owner, mode
// bits and POSIX access ACLs.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomicwrite.h"
#include "platform/filesecurity.h"
#include "platform/identity.h"
#include "platform/syserror.h"
#include "zevkoinstall/security.h"

namespace zevkoinstall {

namespace {

constexpr const char* kAccessACL = "system.posix_acl_access";
constexpr const char* kDefaultACL = "system.posix_acl_default";

void removeAttribute(int fd, const char* name) { (void)::fremovexattr(fd, name); }

errors::Result<securityInfo> linuxOwnerAndDACL(int fd) {
  platform::FileSecurity security = TRY(platform::SecurityOf(fd));
  securityInfo info;
  info.owner = std::move(security.owner);
  std::vector<securityACE> dacl;
  for (platform::SecurityEntry& e : security.dacl) {
    // What a folder hands on to new entries is judged by what they are
    // created with, not here.
    if (e.flags & platform::kInheritOnlyFlag) continue;
    dacl.push_back({e.type, std::move(e.sid), e.mask});
  }
  info.dacl = std::move(dacl);
  info.control = security.control;
  return info;
}

errors::Result<windowsFileInfo> linuxFileInfo(int fd) {
  platform::FileInfo file = TRY(platform::Stat(fd));
  return windowsFileInfo{
      .directory = file.IsFolder(),
      .reparsePoint = !file.IsFolder() && !file.IsRegular(),
      .links = static_cast<std::uint32_t>(file.links),
      .volume = static_cast<std::uint64_t>(file.id.dev),
      .index = static_cast<std::uint64_t>(file.id.ino),
      .size = file.size,
      .permissions = file.Permissions(),
  };
}

// The parts of the descriptors this package writes: an optional owner, a
// protected access list and allowed entries of generic rights.
struct parsedSDDL {
  std::optional<std::string> owner;
  bool hasDACL = false;
  bool protectedDACL = false;
  struct Entry {
    std::string rights;
    std::string sid;
  };
  std::vector<Entry> entries;
};

errors::Error unsupported(std::string_view sddl) {
  return errors::Errorf("zevkoinstall: security descriptor %q is not supported", std::string(sddl));
}

errors::Result<parsedSDDL> parseSDDL(std::string_view sddl) {
  parsedSDDL out;
  std::string_view rest = sddl;
  if (rest.starts_with("O:")) {
    std::size_t end = rest.find("D:");
    out.owner = std::string(rest.substr(2, end == std::string_view::npos ? rest.size() - 2 : end - 2));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (rest.empty()) return out;
  if (!rest.starts_with("D:")) return unsupported(sddl);
  out.hasDACL = true;
  rest.remove_prefix(2);
  if (rest.starts_with("P")) {
    out.protectedDACL = true;
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    if (!rest.starts_with("(A;;")) return unsupported(sddl);
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return unsupported(sddl);
    std::string_view body = rest.substr(4, close - 4);  // RIGHTS;;;SID
    std::size_t sep = body.find(";;;");
    if (sep == std::string_view::npos) return unsupported(sddl);
    out.entries.push_back({std::string(body.substr(0, sep)), std::string(body.substr(sep + 3))});
    rest.remove_prefix(close + 1);
  }
  return out;
}

// The Unix permission bits of generic rights ("GA", "GR", "GRGX", ...).
errors::Result<unsigned> permsOf(std::string_view rights, bool folder, std::string_view sddl) {
  if (rights.empty() || rights.size() % 2 != 0) return unsupported(sddl);
  unsigned perms = 0;
  for (std::size_t i = 0; i < rights.size(); i += 2) {
    std::string_view right = rights.substr(i, 2);
    if (right == "GA")
      perms |= folder ? 7 : 6;
    else if (right == "GR")
      perms |= 4;
    else if (right == "GW")
      perms |= 2;
    else if (right == "GX")
      perms |= 1;
    else
      return unsupported(sddl);
  }
  return perms;
}

std::string sidOf(std::string_view alias) {
  if (alias == "SY") return std::string(platform::kLocalSystemSID);
  if (alias == "BA") return std::string(platform::kAdministratorsSID);
  return std::string(alias);
}

// The mode of an object owned by ownerSID under the descriptor. LocalSystem
// entries need no bits (root passes every permission check); an entry for
// anyone else than the owner has no place in these descriptors.
errors::Result<mode_t> modeOf(const parsedSDDL& parsed, std::string_view ownerSID, bool folder, std::string_view sddl) {
  if (!parsed.hasDACL || !parsed.protectedDACL) return unsupported(sddl);
  if (parsed.owner && sidOf(*parsed.owner) != ownerSID) return unsupported(sddl);
  unsigned perms = 0;
  for (const auto& entry : parsed.entries) {
    std::string sid = sidOf(entry.sid);
    unsigned bits = TRY(permsOf(entry.rights, folder, sddl));
    if (sid == ownerSID)
      perms |= bits;
    else if (sid != platform::kLocalSystemSID)
      return unsupported(sddl);
  }
  return static_cast<mode_t>(perms << 6);
}

// Gives the object exactly the mode of its descriptor: the process umask
// may have removed bits, and a default ACL of the parent may have left
// entries (masked to nothing by the mode) that would hand rights on later.
errors::Result<void> applyExactMode(int fd, mode_t mode, const std::filesystem::path& path, bool folder) {
  removeAttribute(fd, kAccessACL);
  if (folder) removeAttribute(fd, kDefaultACL);
  if (::fchmod(fd, mode) != 0) return platform::MakeSysError("chmod", path.native(), errno);
  return errors::Ok();
}

errors::Result<platform::UniqueFd> openParent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::MakeSysError("open", parent.native(), errno);
  return platform::UniqueFd(fd);
}

}  // namespace

SecurityPlatform LinuxSecurityPlatform() {
  return SecurityPlatform{
      .principal = []() -> errors::Result<ProgressPrincipal> {
        return ProgressPrincipal{platform::EffectiveUserSID(), true};
      },
      .fileInfo = linuxFileInfo,
      .ownerAndDACL = linuxOwnerAndDACL,
      .random16 = platform::SystemRandom16,
  };
}

errors::Result<void> createPrivateDirectory(const std::filesystem::path& path) {
  ProgressPrincipal principal = TRY(currentProgressPrincipalLocked());
  std::string sddl = installerStagingDirectorySDDL(principal.sid);
  parsedSDDL parsed = TRY(parseSDDL(sddl));
  // What is created belongs to the effective user; a descriptor naming
  // another owner cannot be honoured.
  mode_t mode = TRY(modeOf(parsed, platform::EffectiveUserSID(), true, sddl));
  platform::UniqueFd parent = TRY(openParent(path));
  std::string name = path.filename().native();
  if (::mkdirat(parent.get(), name.c_str(), mode) != 0) {
    return platform::MakeSysError("mkdir", path.native(), errno, platform::Call::kCreateFolder);
  }
  platform::UniqueFd created = TRY(platform::OpenAt(parent.get(), name, O_RDONLY | O_DIRECTORY));
  return applyExactMode(created.get(), mode, path, true);
}

errors::Result<platform::UniqueFd> createSecuredFile(const std::filesystem::path& path, std::string_view sddl,
                                                     int open_flags, Creation creation) {
  parsedSDDL parsed = TRY(parseSDDL(sddl));
  std::string owner = platform::EffectiveUserSID();
  mode_t mode = TRY(modeOf(parsed, owner, false, sddl));
  auto parent = openParent(path);
  if (!parent) return platform::MakeSysError("open", path.native(), platform::ErrnoOf(parent.error()).value_or(EIO));
  std::string name = path.filename().native();
  int fd = ::openat(parent->get(), name.c_str(), open_flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    platform::UniqueFd file(fd);
    TRY(applyExactMode(file.get(), mode, path, false));
    return file;
  }
  if (errno != EEXIST || creation == Creation::kCreateNew) {
    return platform::MakeSysError("open", path.native(), errno, platform::Call::kCreateFile);
  }
  fd = ::openat(parent->get(), name.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    // The link itself, so that the caller's checks see what lies there.
    fd = ::openat(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return platform::MakeSysError("open", path.native(), errno);
  platform::UniqueFd file(fd);
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_PATH) == 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return file;
}

errors::Result<platform::UniqueFd> openWindowsPath(const std::filesystem::path& path, int open_flags) {
  auto opened = platform::OpenNoFollow(path, open_flags);
  if (!opened && errors::Is(opened.error(), platform::ErrSymlink)) return platform::OpenNoFollow(path, O_PATH);
  return opened;
}

errors::Result<void> setProtectedDACL(int fd, std::string_view sddl) {
  parsedSDDL parsed = TRY(parseSDDL(sddl));
  // ERROR_OBJECT_NOT_FOUND: the descriptor has no access list to set.
  if (!parsed.hasDACL) return errors::New("zevkoinstall: security descriptor has no DACL (4312)");
  platform::FileInfo file = TRY(platform::Stat(fd));
  parsedSDDL daclOnly = parsed;
  daclOnly.owner.reset();
  mode_t mode = TRY(modeOf(daclOnly, platform::UserSID(file.uid), file.IsFolder(), sddl));
  removeAttribute(fd, kAccessACL);
  if (file.IsFolder()) removeAttribute(fd, kDefaultACL);
  if (::fchmod(fd, mode) != 0) return platform::MakeSysError("chmod", "", errno);
  return errors::Ok();
}

}  // namespace zevkoinstall
