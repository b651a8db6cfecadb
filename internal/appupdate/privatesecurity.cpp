/*
 * Judges an object's owner and access list, and builds the sets of accounts to judge them against.
 * Both tests check the owner first, then whether the list can be judged, then its allow entries,
 * and refuse at the first mismatch. The private test gets its owners from the caller; the
 * administrator-only test uses a fixed set without the process's user or the transaction owner.
 */
#include "appupdate/privatesecurity.h"

#include <mutex>

#include "platform/privatefile.h"
#include "platform/identity.h"

namespace appupdate {

namespace {

std::mutex transactionOwnerMu;
std::string transactionOwnerSID;  // guarded by transactionOwnerMu

}  // namespace

bool sidIn(const sidSet& set, std::string_view sid) {
  if (sid.empty()) return false;
  for (const std::string& member : set) {
    if (!member.empty() && member == sid) return true;
  }
  return false;
}

bool privateSecurityOK(const platform::FileSecurity& security, const sidSet& trustedOwners) {
  if (!sidIn(trustedOwners, security.owner)) return false;
  allowEntries allowed = daclAllowEntries(security, false);
  // An absent or null list, or one with an object entry, is not judged and so fails. An empty list
  // passes, since it grants nothing.
  if (!allowed.judged) return false;
  sidSet permitted = {security.owner, std::string(platform::kLocalSystemSID),
                      std::string(platform::kAdministratorsSID)};
  permitted.insert(permitted.end(), trustedOwners.begin(), trustedOwners.end());
  for (const allowEntry& e : allowed.entries) {
    if (!sidIn(permitted, e.sid)) return false;
  }
  return true;
}

bool adminOnlySecurityOK(const platform::FileSecurity& security) {
  const sidSet trusted = trustedStateOwners();
  if (!sidIn(trusted, security.owner)) return false;
  allowEntries allowed = daclAllowEntries(security, true);
  if (!allowed.judged) return false;
  for (const allowEntry& e : allowed.entries) {
    // Mask 0x1200A9 shares no bit with writeCapableRights and is passed over; 0x1201A9 shares
    // 0x100 and must name a trusted account.
    if ((e.mask & writeCapableRights) == 0) continue;
    if (!sidIn(trusted, e.sid) && e.sid != security.owner) return false;
  }
  return true;
}

sidSet administrativeSIDs() {
  return {std::string(platform::kLocalSystemSID), std::string(platform::kAdministratorsSID),
          std::string(platform::kTrustedInstallerSID)};
}

errors::Result<sidSet> tokenOwnerSIDs() {
  return platform::TokenOwnerSIDs(TRY(platform::CurrentPrivateFileCalls().effectiveToken()));
}

errors::Result<sidSet> trustedPrivateOwners() {
  sidSet out = TRY(tokenOwnerSIDs());
  // Accounts may appear twice; sidIn only asks whether one matches.
  for (std::string& sid : administrativeSIDs()) out.push_back(std::move(sid));
  if (std::string owner = transactionOwner(); !owner.empty()) out.push_back(std::move(owner));
  return out;
}

sidSet trustedStateOwners() { return administrativeSIDs(); }

void setTransactionOwner(std::string sid) {
  std::lock_guard lock(transactionOwnerMu);
  transactionOwnerSID = std::move(sid);
}

std::string transactionOwner() {
  // The copy is made before the lock is released, so callers never share the string with a writer.
  std::lock_guard lock(transactionOwnerMu);
  return transactionOwnerSID;
}

}  // namespace appupdate
