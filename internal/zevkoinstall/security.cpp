/*
 * Decides whether an open folder or file is private to one user, and builds the descriptor texts
 * for such objects. isTrustedDirectory and isPrivateOwnedFile read the object through the platform
 * table, then hand the result to rule functions that make no system calls of their own. The table
 * is shared by the whole process behind a mutex. A reading failure comes back as an error, a
 * refused object as false.
 */
#include "zevkoinstall/security.h"

#include <mutex>

#include "pathclean/pathclean.h"
#include "platform/identity.h"
#include "platform/privatefile.h"

namespace zevkoinstall {

namespace detail {
// The test seam's way in (testing/security_seam.cpp): replaces the
// process-wide table, gives the previous one.
SecurityPlatform ExchangeSecurityPlatform(SecurityPlatform table);
}  // namespace detail

namespace {

bool isWellKnownSecuritySID(std::string_view sid) {
  return sid == platform::kLocalSystemSID || sid == platform::kAdministratorsSID;
}

// The user, LocalSystem and Administrators are the only principals that a
// private object may grant anything to.
bool isPermittedPrincipal(std::string_view sid, std::string_view user) {
  return sid == user || isWellKnownSecuritySID(sid);
}

std::mutex& tableMutex() {
  static std::mutex mu;  // guards currentTable()
  return mu;
}

SecurityPlatform& currentTable() {
  static SecurityPlatform table = LinuxSecurityPlatform();
  return table;
}

}  // namespace

errors::Result<uid_t> ProgressPrincipal::parsedSID() const {
  if (valid && !sid.empty()) {
    if (auto uid = platform::UIDOfSID(sid)) return *uid;
  }
  return errors::New("progress principal is invalid");
}

errors::Result<ProgressPrincipal> CurrentProgressPrincipal() { return currentProgressPrincipalLocked(); }

errors::Result<ProgressPrincipal> currentProgressPrincipalLocked() { return securityPlatform().principal(); }

std::string installerStagingDirectorySDDL(std::string_view userSID) {
  return platform::OwnerOnlyDescriptor(userSID) + "(A;;GRGX;;;SY)";
}

std::string installerStagingPackageSDDL(std::string_view userSID) {
  std::string sid(userSID);
  // GR for the user becomes permission 4, which modeOf shifts to 0400; the SY entry adds no bits.
  // Without the P, modeOf refuses the descriptor as unprotected.
  return "D:P(A;;GR;;;" + sid + ")(A;;GR;;;SY)";
}

securityACEKind classifyACE(std::uint8_t type) {
  if (type == 0) return securityACEKind::securityACEGrants;
  if (type >= 1 && type <= 3) return securityACEKind::securityACEIgnorable;
  return securityACEKind::securityACEUnevaluable;
}

allowEntries securityAllowEntries(const std::optional<std::vector<securityACE>>& dacl) {
  allowEntries out;
  if (!dacl) return out;
  for (const securityACE& ace : *dacl) {
    switch (classifyACE(ace.type)) {
      case securityACEKind::securityACEGrants:
        out.entries.push_back({ace.sid, ace.mask});
        break;
      case securityACEKind::securityACEIgnorable:
        break;
      case securityACEKind::securityACEUnevaluable:
        // Drops the grants gathered so far too, so no rule can accept an object on a partly
        // understood list.
        return allowEntries{};
    }
  }
  out.evaluable = true;
  return out;
}

bool isPermittedOwner(const std::optional<std::string>& owner, std::string_view expected) {
  return owner && isPermittedPrincipal(*owner, expected);
}

bool trustedDirectoryRule(const securityInfo& info, std::string_view userSID, bool exact) {
  if (!isPermittedOwner(info.owner, userSID) || !info.dacl || (info.control & kDACLProtected) == 0) return false;
  allowEntries allowed = securityAllowEntries(info.dacl);
  if (!allowed.evaluable) return false;
  for (const allowEntry& entry : allowed.entries) {
    if (isPermittedPrincipal(entry.sid, userSID)) continue;
    // Example: Everyone with mask 0x1 passes when exact is false, as 0x1 & 0x500d0156 is 0, and is
    // refused when exact is true; mask 0x2 is refused both ways.
    if (exact || (entry.mask & windowsWriteAccess) != 0) return false;
  }
  return true;
}

bool privateOwnedFileRule(const securityInfo& info, std::string_view userSID, bool requireReadOnly) {
  if (!isPermittedOwner(info.owner, userSID) || !info.dacl || (info.control & kDACLProtected) == 0) return false;
  allowEntries allowed = securityAllowEntries(info.dacl);
  if (!allowed.evaluable) return false;
  bool userCanRead = false;
  for (const allowEntry& entry : allowed.entries) {
    if (!isPermittedPrincipal(entry.sid, userSID)) return false;
    if (requireReadOnly && (entry.mask & windowsWriteAccess) != 0) return false;
    if (entry.sid == userSID && (entry.mask & windowsReadAccess) != 0) userCanRead = true;
  }
  // An empty list passes without requireReadOnly but fails with it, since only an entry for the
  // user's own SID sets userCanRead; a read grant to another permitted principal does not count.
  return !requireReadOnly || userCanRead;
}

SecurityPlatform securityPlatform() {
  std::lock_guard lock(tableMutex());
  // Returns a copy, so the lock is released before the caller runs a table function.
  return currentTable();
}

SecurityPlatform detail::ExchangeSecurityPlatform(SecurityPlatform table) {
  std::lock_guard lock(tableMutex());
  SecurityPlatform previous = std::move(currentTable());
  currentTable() = std::move(table);
  return previous;
}

errors::Result<windowsFileInfo> readWindowsFileInfo(int fd) { return securityPlatform().fileInfo(fd); }

errors::Result<securityInfo> securityOwnerAndDACL(int fd) { return securityPlatform().ownerAndDACL(fd); }

errors::Result<bool> isTrustedDirectory(int fd, const ProgressPrincipal& principal, bool exact) {
  windowsFileInfo file = TRY(readWindowsFileInfo(fd));
  if (!file.directory || file.reparsePoint) return false;
  // Only validity matters here: the uid is dropped because the rule compares SID texts. A
  // non-folder has already given false, even for an invalid principal.
  TRY(principal.parsedSID());
  securityInfo info = TRY(securityOwnerAndDACL(fd));
  return trustedDirectoryRule(info, principal.sid, exact);
}

errors::Result<bool> isPrivateOwnedFile(int fd, const ProgressPrincipal& principal, bool requireReadOnly) {
  TRY(principal.parsedSID());
  securityInfo info = TRY(securityOwnerAndDACL(fd));
  return privateOwnedFileRule(info, principal.sid, requireReadOnly);
}

bool isAbsoluteAndClean(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The empty test must come first, as front() on an empty string is undefined. The slash test is
  // needed because a relative path such as a/b can be clean too.
  return !text.empty() && text.front() == '/' && pathclean::Clean(text) == text;
}

}  // namespace zevkoinstall
