// Owner-private security of the install folders and files.
//
// The installs keep their packages in folders and files that only the
// signed-in user (and the system) can reach. Their security descriptors are
// written as the SDDL texts below and read back as an owner and a list of
// access entries with Windows access masks, so that the acceptance rules
// (isTrustedDirectory, isPrivateOwnedFile) are the same whatever the
// system. On Linux the owner is the file's uid ("S-1-22-1-<uid>", uid 0 is
// LocalSystem), the entries come from the mode bits and the POSIX access
// ACL (the owning group as "S-1-22-2-<gid>", the other class as Everyone),
// and a folder's entries are protected from inheritance when it carries no
// default ACL. The rules fail closed: an unreadable or foreign access model
// is not accepted. Nothing here repairs what it refuses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "seam/errors/errors.h"

namespace zevkoinstall {

// The user whose private state this is: the effective user of the process.
struct ProgressPrincipal {
  std::string sid;
  bool valid = false;

  // The uid the SID stands for; an invalid or empty principal, or a SID of
  // no local user, gives "progress principal is invalid".
  errors::Result<uid_t> parsedSID() const;
};

errors::Result<ProgressPrincipal> CurrentProgressPrincipal();
// The same for a caller that already keeps to one system thread. Linux
// credentials belong to the whole process, so both read the same.
errors::Result<ProgressPrincipal> currentProgressPrincipalLocked();

// The descriptor of private folders and the access list that makes a
// verified package read-only (the lock and download files are owner-only:
// platform::OwnerOnlyDescriptor).
std::string installerStagingDirectorySDDL(std::string_view userSID);
std::string installerStagingPackageSDDL(std::string_view userSID);

// Windows access masks.
inline constexpr std::uint32_t windowsWriteAccess = 0x500d0156;
inline constexpr std::uint32_t windowsReadAccess = 0x90000001;
// SE_DACL_PROTECTED: the access list inherits nothing from the parent.
inline constexpr std::uint16_t kDACLProtected = 0x1000;

// One entry of an access list as the system stores it.
struct securityACE {
  std::uint8_t type = 0;  // 0 allowed, 1 denied, 2 audit, 3 alarm, others
  std::string sid;
  std::uint32_t mask = 0;
};

// Owner, access list and control flags of one object. A missing owner or a
// missing (or null) access list is never accepted.
struct securityInfo {
  std::optional<std::string> owner;
  std::optional<std::vector<securityACE>> dacl;
  std::uint16_t control = 0;
};

enum class securityACEKind { securityACEGrants = 0, securityACEIgnorable = 1, securityACEUnevaluable = 2 };
securityACEKind classifyACE(std::uint8_t type);

struct allowEntry {
  std::string sid;
  std::uint32_t mask = 0;
};
struct allowEntries {
  std::vector<allowEntry> entries;
  bool evaluable = false;
};
// The access-allowed entries in order; denied and audit entries are
// skipped, any other type makes the whole list not evaluable.
allowEntries securityAllowEntries(const std::optional<std::vector<securityACE>>& dacl);

// Whether owner is the expected user, LocalSystem or Administrators.
bool isPermittedOwner(const std::optional<std::string>& owner, std::string_view expected);

// The by-handle facts of an open object that the rules look at. Objects
// that are neither folders nor regular files (links, devices, FIFOs,
// sockets) count as reparse points: nothing may pass through them.
struct windowsFileInfo {
  bool directory = false;
  bool reparsePoint = false;
  std::uint32_t links = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t size = 0;
  mode_t permissions = 0;
};

// The rules themselves, over what was read from the object.
bool trustedDirectoryRule(const securityInfo& info, std::string_view userSID, bool exact);
bool privateOwnedFileRule(const securityInfo& info, std::string_view userSID, bool requireReadOnly);

// The platform below the rules: one table, its Linux realisation and fakes
// in tests.
struct SecurityPlatform {
  std::function<errors::Result<ProgressPrincipal>()> principal;
  std::function<errors::Result<windowsFileInfo>(int fd)> fileInfo;
  std::function<errors::Result<securityInfo>(int fd)> ownerAndDACL;
  // 16 bytes from the cryptographic random source.
  std::function<errors::Result<std::string>()> random16;
};
SecurityPlatform LinuxSecurityPlatform();
// The process-wide table: the Linux one unless a test replaced it
// (zevkoinstall/testing/security_seam.h).
SecurityPlatform securityPlatform();

errors::Result<windowsFileInfo> readWindowsFileInfo(int fd);
errors::Result<securityInfo> securityOwnerAndDACL(int fd);

// The folder and file tests of an open object (first failing condition
// decides; errors are reading failures).
errors::Result<bool> isTrustedDirectory(int fd, const ProgressPrincipal& principal, bool exact);
errors::Result<bool> isPrivateOwnedFile(int fd, const ProgressPrincipal& principal, bool requireReadOnly);

// Creates the folder with the private folder descriptor (the system's
// already-exists error, 183, as is).
errors::Result<void> createPrivateDirectory(const std::filesystem::path& path);

enum class Creation { kOpenAlways, kCreateNew };
// Creates or opens a file; the descriptor applies only when this call
// creates the file. A link at the path is never followed. open_flags is
// O_RDONLY, O_WRONLY or O_RDWR.
errors::Result<platform::UniqueFd> createSecuredFile(const std::filesystem::path& path, std::string_view sddl,
                                                     int open_flags, Creation creation);

// Opens an existing path without following a link at its last component: a
// link is opened itself (and then fails the callers' attribute checks).
errors::Result<platform::UniqueFd> openWindowsPath(const std::filesystem::path& path, int open_flags);

// Replaces the object's access list with the one of sddl, protected,
// leaving the owner as it is.
errors::Result<void> setProtectedDACL(int fd, std::string_view sddl);

// Absolute and equal to its lexically cleaned form.
bool isAbsoluteAndClean(const std::filesystem::path& path);

}  // namespace zevkoinstall
