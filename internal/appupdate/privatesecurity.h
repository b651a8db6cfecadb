// Who may own and reach the private files of the self-update.
//
// The rules are pure functions over a file's security (owner and access
// list, platform/filesecurity.h), so that every case Windows can produce is
// tested, also those Linux never yields. The owner sets come from the
// effective user of the process (its token) through the private-file table
// (platform/privatefile.h), and from the one transaction owner that the updater
// may accept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filesecurity.h"
#include "seam/errors/errors.h"

namespace appupdate {

// The rights that let an account change an object or what it holds:
// FILE_WRITE_DATA/ADD_FILE, FILE_APPEND_DATA/ADD_SUBDIRECTORY,
// FILE_WRITE_EA, FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, DELETE,
// WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
inline constexpr std::uint32_t writeCapableRights = 0x500D0156;
inline constexpr std::uint8_t inheritOnlyACE = 8;

using sidSet = std::vector<std::string>;

using allowEntry = platform::AllowedEntry;
using allowEntries = platform::AllowedEntries;
// platform::AllowedEntriesOf.
inline allowEntries daclAllowEntries(const platform::FileSecurity& security, bool includeInheritOnly) {
  return platform::AllowedEntriesOf(security, includeInheritOnly);
}

// Whether a non-empty sid equals a non-empty member of set.
bool sidIn(const sidSet& set, std::string_view sid);

// The privacy test: owned by one of trustedOwners, and every allow entry
// (inherit-only ones aside) names the owner, LocalSystem, Administrators or
// one of trustedOwners, whatever it grants.
bool privateSecurityOK(const platform::FileSecurity& security, const sidSet& trustedOwners);

// The administrator-only test: owned by an administrative account, and
// every allow entry that grants a write-capable right, inherit-only ones
// included, names such an account or the owner; entries that only read,
// list, execute or traverse may name anyone.
bool adminOnlySecurityOK(const platform::FileSecurity& security);

// LocalSystem, Administrators, TrustedInstaller.
sidSet administrativeSIDs();
// The user of the effective token, then the groups it may assign as owner.
errors::Result<sidSet> tokenOwnerSIDs();
// tokenOwnerSIDs, then administrativeSIDs, then the transaction owner if set.
errors::Result<sidSet> trustedPrivateOwners();
sidSet trustedStateOwners();

// The one process-wide account, besides the process's own, whose private
// files are accepted: empty unless the updater has accepted the desktop
// user. Read under its mutex each time trustedPrivateOwners is built.
void setTransactionOwner(std::string sid);
std::string transactionOwner();

}  // namespace appupdate
