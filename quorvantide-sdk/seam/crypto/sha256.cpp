/*
 * Hashes bytes, descriptors and files through an incremental OpenSSL context. SHA256File opens a
 * path and hands the descriptor to HashFD, which SHA256FD uses too; HashFD feeds each chunk it
 * reads to Update and ends with Sum. Failures to open or read go through FileFailure, which gives
 * a typed error wrapping ErrFile.
 */
#include "seam/crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "seam/crypto/encoding.h"

namespace seam::crypto {

struct SHA256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Failure here means the process has no memory or no default provider;
  // neither can be handled meaningfully by a hash caller.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defaulted here, where State is complete, because unique_ptr needs its full definition to destroy
// it.
SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Digest SHA256::Sum() const {
  Digest out{};
  // Finalizing ends a context, so a copy takes it and the original can accept more Updates.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, state_->ctx) != 1) std::abort();
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

Digest SHA256Of(std::string_view bytes) {
  SHA256 h;
  h.Update(bytes);
  return h.Sum();
}

namespace {

errors::Error FileFailure(std::string op, std::string path, int err) {
  // Built before op and path are moved into the FileError below.
  std::string message = path.empty() ? errors::Sprintf("%s: %s", op, std::strerror(err))
                                     : errors::Sprintf("%s %s: %s", op, path, std::strerror(err));
  return errors::Typed(FileError{std::move(op), std::move(path), err}, std::move(message), {ErrFile});
}

errors::Result<Digest> HashFD(int fd, std::uint64_t* bytes_read, const std::string& path) {
  SHA256 h;
  std::uint64_t total = 0;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return FileFailure("read", path, errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // Set only after a complete read; on failure the caller's value stays untouched.
  if (bytes_read != nullptr) *bytes_read = total;
  return h.Sum();
}

}  // namespace

errors::Result<Digest> SHA256FD(int fd, std::uint64_t* bytes_read) { return HashFD(fd, bytes_read, ""); }

errors::Result<Digest> SHA256File(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileFailure("open", path.string(), errno);
  // The result is held so that the descriptor is closed on success and failure alike.
  auto result = HashFD(fd, nullptr, path.string());
  ::close(fd);
  return result;
}

std::string DigestText(const Digest& digest) { return "sha256:" + EncodeHex(DigestBytes(digest)); }

std::string DigestBytes(const Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace seam::crypto
