// SHA-256 of bytes, of a stream and of a file, on OpenSSL 3.
//
// The file and descriptor forms read in fixed-size chunks, so a package of
// any size is hashed without being held in memory. DigestText gives the
// "sha256:" form that catalogs and manifests compare byte for byte.
//
//   auto digest = TRY(crypto::SHA256File(path));
//   if (crypto::DigestText(digest) != want) ...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::crypto {

using Digest = std::array<std::uint8_t, 32>;

// A file that cannot be opened or read; the error carries a FileError.
inline const errors::Error ErrFile = errors::New("crypto: file cannot be read");

struct FileError {
  std::string op;    // "open" or "read"
  std::string path;  // empty for a descriptor
  int err = 0;       // errno
};

// An incremental hash; not copyable.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  SHA256(SHA256&&) noexcept;
  SHA256& operator=(SHA256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest of everything written so far; the hash can go on afterwards.
  Digest Sum() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest SHA256Of(std::string_view bytes);

// Hashes from the descriptor's current offset to its end; the descriptor
// stays open. Gives the number of bytes read through *bytes_read if set.
errors::Result<Digest> SHA256FD(int fd, std::uint64_t* bytes_read = nullptr);

// Opens path (following links, as a plain read does), hashes it, closes it.
// Open and read failures read "open <path>: <errno text>" and wrap ErrFile.
errors::Result<Digest> SHA256File(const std::filesystem::path& path);

// "sha256:" followed by the 64 lower-case hexadecimal digits.
std::string DigestText(const Digest& digest);
// The raw 32 bytes.
std::string DigestBytes(const Digest& digest);

}  // namespace seam::crypto
