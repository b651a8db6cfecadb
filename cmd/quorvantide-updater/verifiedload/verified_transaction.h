// What the elevated updater trusts of the update that the desktop program
// left behind: the user's transaction record read again and every field it
// relies on checked, the staged package proven against the record's digest
// and signature with the program's own release key, and a protected copy
// of the package that the user cannot change, proven again from disk and
// held open until the installer is done with it.
//
//   appupdate::Transaction t;
//   TRY(appupdate::LoadVerifiedTransaction(paths.transactions, id, key, &t));
//   auto copy = TRY(appupdate::CopyVerifiedArtifact(destination, key, t));
//   ... before the check and before msiexec: TRY(copy.Unchanged());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "appupdate/transaction.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "seam/errors/errors.h"

namespace appupdate {

// The release key of the program's own channel, as built in.
extern const std::string_view productionTrustAnchorPEM;
// Its 32 raw Ed25519 bytes.
errors::Result<std::string> ProductionTrustAnchor();
// The same for any text (the built-in one above).
errors::Result<std::string> trustAnchorFrom(std::string_view pem);

// Accepts the desktop user (a user SID) as owner of private files beside
// the process's own; "appupdate: invalid transaction owner" otherwise.
errors::Result<void> TrustTransactionOwner(std::string_view sid);

// Reads transactions/<id>/transaction.json and checks it; on success out
// holds the record with stageFile the package's absolute path, on any
// failure an empty Transaction.
errors::Result<void> LoadVerifiedTransaction(const std::filesystem::path& transactions, std::string_view id,
                                             std::string_view key, Transaction* out);

// Proves the private regular file at path: its SHA-256 as digest ("sha256:"
// and 64 lower-case hexadecimal digits) and an Ed25519 signature by key
// over the 32 raw digest bytes. Every refusal wraps ErrArtifactUntrusted;
// a read error carries only its cause.
errors::Result<void> verifyStagedArtifact(const std::filesystem::path& path, std::string_view digest,
                                          std::string_view signature, std::string_view key);
// The same proof of an open file, read from its start.
errors::Result<void> verifyOpenArtifact(int fd, const std::filesystem::path& shown, std::string_view digest,
                                        std::string_view signature, std::string_view key);

// The protected copy: owned by root (an administrator) with mode 0400, in
// a folder of which every component is no link and the last is root-owned
// without group or other write; held open read-only from its proof on.
inline const errors::Error errProtectedArtifactChanged = errors::New("appupdate: protected artifact changed");
inline const errors::Error errProtectedFolderUnsafe = errors::New("appupdate: protected artifact folder is unsafe");
class ProtectedArtifact {
 public:
  ProtectedArtifact() = default;
  ProtectedArtifact(ProtectedArtifact&&) noexcept = default;
  ProtectedArtifact& operator=(ProtectedArtifact&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // The proven file, open for reading.
  int fd() const { return file_.get(); }
  // Nothing while the path still names the proven file, single-linked,
  // of the proven size; otherwise errProtectedArtifactChanged.
  errors::Result<void> Unchanged() const;
  // Deletes the copy (only while it is still the proven file) and lets it go.
  errors::Result<void> Remove();

 private:
  friend errors::Result<ProtectedArtifact> CopyVerifiedArtifact(const std::filesystem::path&, std::string_view,
                                                                Transaction);
  std::filesystem::path path_;
  platform::UniqueFd folder_;
  platform::UniqueFd file_;
  platform::FileIdentity identity_;
  std::int64_t size_ = 0;
};

// Copies the loaded transaction's package to destination (a new file; an
// existing one is left alone) and proves the copy from disk. A failed copy
// leaves nothing at destination.
errors::Result<ProtectedArtifact> CopyVerifiedArtifact(const std::filesystem::path& destination, std::string_view key,
                                                       Transaction transaction);

// Removes the copies a killed updater left in folder (the names isCopy
// accepts, regular files of root's), after the folder passed the checks a
// copy's folder must pass; an absent folder holds none. For the flow, under
// the replacement lock, so that no running updater's copy is among them.
errors::Result<void> RemoveStaleProtectedArtifacts(const std::filesystem::path& folder,
                                                   const std::function<bool(std::string_view name)>& isCopy);

}  // namespace appupdate
