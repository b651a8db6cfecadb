/*
 * Extracts the raw Ed25519 key bytes from PEM text, and lets one further account own the private
 * files that the loader reads. That owner is process-wide state, so it must be set before a
 * transaction of that account is loaded.
 */
#include "appupdate/privatesecurity.h"
#include "platform/identity.h"
#include "seam/crypto/keys.h"
#include "verifiedload/verified_transaction.h"

namespace appupdate {

// Only the first PEM block counts.
errors::Result<std::string> trustAnchorFrom(std::string_view pem) {
  auto block = crypto::DecodeFirstPEMBlock(pem);
  if (!block) return errors::New("appupdate: production trust anchor has no PEM block");
  crypto::PublicKey key = TRY(crypto::ParsePKIXPublicKey(block->bytes));
  if (!key.IsEd25519()) return errors::New("appupdate: production trust anchor is not Ed25519");
  return key.ed25519;
}

errors::Result<std::string> ProductionTrustAnchor() { return trustAnchorFrom(productionTrustAnchorPEM); }

errors::Result<void> TrustTransactionOwner(std::string_view sid) {
  // On this machine an account that can own files is a user SID.
  if (sid.empty() || !platform::UIDOfSID(sid)) return errors::New("appupdate: invalid transaction owner");
  setTransactionOwner(std::string(sid));
  return errors::Ok();
}

}  // namespace appupdate
