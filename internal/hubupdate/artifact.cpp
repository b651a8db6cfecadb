// Authentication of a downloaded package by digest and signature.
#include "hubupdate/formats.h"
#include "hubupdate/privatefile.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"

namespace hubupdate {

errors::Result<void> ResolvedRelease::VerifyArtifactBytes(std::string_view bytes) const {
  // One SHA-256 pass here and the one SHA-512 pass of the Ed25519
  // verification: the bytes are read twice and never copied.
  if (digestText(bytes) != Digest) return errors::New("hubupdate: artifact digest verification failed");
  auto signature = crypto::DecodeHex(Signature);
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) {
    return errors::New("hubupdate: artifact signature is malformed");
  }
  if (Signer.size() != crypto::kEd25519PublicKeySize) return errors::New("hubupdate: artifact signer is unavailable");
  if (!crypto::VerifyEd25519(Signer, bytes, *signature)) {
    return errors::New("hubupdate: artifact signature verification failed");
  }
  return errors::Ok();
}

errors::Result<void> ResolvedRelease::VerifyArtifact(const std::filesystem::path& path) const {
  std::optional<errors::Error> verification;
  auto read = withOwnedRegularFile(path, [&](std::string_view bytes) -> errors::Result<void> {
    if (auto ok = VerifyArtifactBytes(bytes); !ok) verification = ok.error();
    return errors::Ok();
  });
  if (!read) return errors::Errorf("hubupdate: read artifact: %w", read.error());
  if (verification) return *verification;
  return errors::Ok();
}

}  // namespace hubupdate
