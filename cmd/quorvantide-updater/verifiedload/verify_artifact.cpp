/*
 * Checks a staged update file against an expected SHA-256 digest and an Ed25519 signature. One
 * function opens the file by path and hands the descriptor to the other, which reads, hashes and
 * judges the bytes; from there the path serves only for error text. The first check that fails
 * ends the work with an error.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "appupdate/privatefiles.h"
#include "appupdate/updateerrors.h"
#include "platform/syserror.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/sha256.h"
#include "verifiedload/verified_transaction.h"

namespace appupdate {

errors::Result<void> verifyOpenArtifact(int fd, const std::filesystem::path& shown, std::string_view digest,
                                        std::string_view signature, std::string_view key) {
  // One byte past the limit is read, so that a larger file shows.
  constexpr std::uint64_t kReadLimit = maximumUpdateBytes + 1;
  crypto::SHA256 hash;
  std::uint64_t total = 0;
  std::string buffer(1 << 20, '\0');
  for (off_t offset = 0; total < kReadLimit;) {
    // The last read is cut to what remains, so total can reach kReadLimit but not pass it.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kReadLimit - total));
    // pread takes an explicit offset and leaves the descriptor's own position alone; an
    // interrupted call is repeated at the same offset.
    ssize_t n = ::pread(fd, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errors::Errorf("appupdate: read staged artifact: %w", platform::MakeSysError("read", shown.string(), errno));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    offset += n;
  }
  const crypto::Digest sum = hash.Sum();
  // A total of maximumUpdateBytes + 1 means the hash may cover only a prefix, so size alone
  // refuses the file.
  if (total > maximumUpdateBytes || crypto::DigestText(sum) != digest) {
    return errors::Errorf("%w: staged artifact digest changed", ErrArtifactUntrusted);
  }
  // The signature is checked over the digest's bytes, not the file's content.
  if (!crypto::VerifyEd25519(key, crypto::DigestBytes(sum), signature)) {
    return errors::Errorf("%w: staged artifact signature failed", ErrArtifactUntrusted);
  }
  return errors::Ok();
}

errors::Result<void> verifyStagedArtifact(const std::filesystem::path& path, std::string_view digest,
                                          std::string_view signature, std::string_view key) {
  auto fd = openPrivateRegularFile(path, maximumUpdateBytes);
  if (!fd) {
    // Only the sentinel stays in the chain: the cause is told, not kept.
    return errors::Errorf("%w: staged artifact is unsafe: %s", ErrArtifactUntrusted, fd.error().Message());
  }
  return verifyOpenArtifact(fd->get(), path, digest, signature, key);
}

}  // namespace appupdate
