// Authentication of a downloaded package by digest and signature.
#include <system_error>
#include <thread>

#include "hubupdate/formats.h"
#include "hubupdate/privatefile.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"

namespace hubupdate {

namespace {

// Below this the second thread costs more than it saves.
constexpr std::size_t kParallelFrom = std::size_t{1} << 20;

// The digest of bytes, taken on a thread of its own when they are large and
// a thread can start, else when asked for; joined on every way out.
class DigestPass {
 public:
  explicit DigestPass(std::string_view bytes) : bytes_(bytes) {
    if (bytes.size() < kParallelFrom) return;
    try {
      thread_ = std::thread([this] { text_ = digestText(bytes_); });
    } catch (const std::system_error&) {
      // Taken in get() instead.
    }
  }
  DigestPass(const DigestPass&) = delete;
  DigestPass& operator=(const DigestPass&) = delete;
  ~DigestPass() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& get() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!taken_) {
      text_ = digestText(bytes_);
    }
    taken_ = true;
    return text_;
  }

 private:
  std::string_view bytes_;
  std::string text_;
  bool taken_ = false;
  std::thread thread_;
};

}  // namespace

errors::Result<void> ResolvedRelease::VerifyArtifactBytes(std::string_view bytes) const {
  // The bytes are read twice, never copied: one SHA-256 pass for the digest
  // and the one SHA-512 pass of the Ed25519 verification. For a package
  // the two passes run at once on two processors; the answers are still
  // judged in their order, the digest first.
  DigestPass digest(bytes);
  auto signature = crypto::DecodeHex(Signature);
  const bool wellFormed = signature && signature->size() == crypto::kEd25519SignatureSize;
  const bool signerKnown = Signer.size() == crypto::kEd25519PublicKeySize;
  const bool verified = wellFormed && signerKnown && static_cast<bool>(crypto::VerifyEd25519(Signer, bytes, *signature));
  if (digest.get() != Digest) return errors::New("hubupdate: artifact digest verification failed");
  if (!wellFormed) return errors::New("hubupdate: artifact signature is malformed");
  if (!signerKnown) return errors::New("hubupdate: artifact signer is unavailable");
  if (!verified) return errors::New("hubupdate: artifact signature verification failed");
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
