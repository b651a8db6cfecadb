// The offer record of the release resolver, as the download takes it.
// Stands in for the resolver's own declaration until that is merged; then
// this file goes and the download includes the resolver's.
#pragma once

#include <cstdint>
#include <string>

namespace appupdate {

struct ResolvedRelease {
  std::int64_t Generation = 0;  // of the signed channel pointer
  std::string Version;
  std::string URL;
  std::string Digest;     // "sha256:" and 64 lower-case hexadecimal digits
  std::string Signature;  // 128 lower-case hexadecimal digits
  std::string Kind;
  std::int64_t Size = 0;
  std::string ReleaseNotesURL;
  std::string Signer;  // the 32-byte key that verified the pointer

  friend bool operator==(const ResolvedRelease&, const ResolvedRelease&) = default;
};

}  // namespace appupdate
