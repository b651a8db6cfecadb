/*
 * Reads one transaction record and fills the caller's Transaction only when everything in it
 * holds. The inner function checks the identity first, then the folder, the record's fields and,
 * last, the package's digest and signature, so that a package is hashed only for a record that
 * already makes sense. The public function wraps it and clears the result again on failure.
 */
#include <string>

#include "appupdate/updateerrors.h"
#include "seam/crypto/encoding.h"
#include "semver/semver.h"
#include "verifiedload/verified_transaction.h"

namespace appupdate {

namespace {

bool isBareFileName(const std::string& name) {
  // ".." is a bare name too, but it names the folder above.
  return !name.empty() && name != "." && name != ".." && std::filesystem::path(name).filename().string() == name;
}

errors::Result<void> load(const std::filesystem::path& transactions, std::string_view id, std::string_view key,
                          Transaction* out) {
  // The identity becomes a folder name, so it must be 32 lower-case hexadecimal digits (16 bytes)
  // before a path is built from it; that shuts out "../".
  if (!isLowerHex(id, 16) || key.size() != 32) return errors::New("appupdate: invalid helper transaction identity");
  const std::filesystem::path folder = transactions / std::string(id);
  TRY(requirePrivateDirectory(folder));
  auto bytes = readPrivateRegularFile(folder / std::string(transactionFileName), transactionRecordLimit);
  if (!bytes) return errors::Errorf("appupdate: read helper transaction: %w", bytes.error());
  Transaction t;
  if (!unmarshalStrict(*bytes, t)) return errors::New("appupdate: malformed helper transaction");
  if (t.schemaVersion != 1 || t.id != id || t.state != stateVerified || t.generation <= 0 ||
      t.installedVersion.empty() || t.targetVersion.empty()) {
    return errors::New("appupdate: invalid helper transaction");
  }
  // Any hyphen is refused, so 1.5.0-rc.1 stops here while v1.5.0+b7 goes on.
  if (t.installedVersion.find('-') != std::string::npos || t.targetVersion.find('-') != std::string::npos) {
    return errors::New("appupdate: helper transaction uses a prerelease version");
  }
  auto order = semver::Compare(t.targetVersion, t.installedVersion);
  if (!order || *order <= 0) return errors::New("appupdate: helper transaction target is not a newer stable version");
  if (t.artifactKind != "msi" && t.artifactKind != "dmg") return errors::New("appupdate: unsupported helper artifact");
  if (!isBareFileName(t.stageFile)) return errors::New("appupdate: invalid staged artifact path");
  auto signature = seam::crypto::DecodeHex(t.artifactSignature);
  // 128 digits decode to the 64 bytes wanted; 126 give 63 and are refused.
  if (!signature || signature->size() != 64) {
    return errors::Errorf("%w: staged artifact signature failed", ErrArtifactUntrusted);
  }
  const std::filesystem::path staged = folder / t.stageFile;
  TRY(verifyStagedArtifact(staged, t.artifactDigest, *signature, key));
  // CopyVerifiedArtifact opens this path as it stands, so the bare name gives way to the full one.
  t.stageFile = staged.string();
  *out = std::move(t);
  return errors::Ok();
}

}  // namespace

errors::Result<void> LoadVerifiedTransaction(const std::filesystem::path& transactions, std::string_view id,
                                             std::string_view key, Transaction* out) {
  if (out == nullptr) return errors::New("appupdate: invalid helper transaction identity");
  *out = Transaction{};
  auto loaded = load(transactions, id, key, out);
  if (!loaded) *out = Transaction{};
  return loaded;
}

}  // namespace appupdate
