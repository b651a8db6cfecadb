// The package digest check of a feed release.
#include "seam/catalog/catalog.h"

#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace crypto = seam::crypto;

namespace seam::catalog {

errors::Result<void> Release::VerifyBundleDigest(const std::filesystem::path& path) const {
  constexpr std::string_view kPrefix = "sha256:";
  if (!SHA256.starts_with(kPrefix)) return errors::Errorf("malformed digest %q", SHA256);
  std::string_view want = std::string_view(SHA256).substr(kPrefix.size());
  // Streamed in fixed chunks: a package of any size is never held whole.
  auto digest = TRY(crypto::SHA256File(path));
  std::string got = crypto::EncodeHex(crypto::DigestBytes(digest));
  if (got != want) return errors::Errorf("bundle digest mismatch: got %s want %s", got, want);
  return errors::Ok();
}

}  // namespace seam::catalog
