/*
 * Signs, verifies and derives Ed25519 keys through OpenSSL's EVP interface. Signing and public-key
 * derivation both load the seed through PrivateKey, which checks its length, while verification
 * checks the key and signature lengths itself before OpenSSL sees them. Smart pointers own the
 * OpenSSL objects, so early returns release them. OpenSSL keeps its errors in a queue per thread,
 * and the failure paths here empty it so that a later call does not report a stale error.
 */
#include "seam/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "seam/crypto/random.h"

namespace seam::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Gives OpenSSL the byte type it wants without copying. The view need not end in a zero byte, so
// its size must be passed along with it.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Leaves no OpenSSL error behind for the next caller on this thread.
errors::Error Library(std::string_view what) {
  // Takes the oldest queued error, usually the root cause, and drops the rest. With an empty queue
  // the text stays "unknown".
  unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return errors::Errorf("%w: %s: %s", ErrLibrary, what, text);
}

errors::Result<Pkey> PrivateKey(std::string_view seed) {
  // A seed of any other length is a caller error with its own message and is not reported as
  // ErrLibrary.
  if (seed.size() != kEd25519SeedSize) {
    return errors::Errorf("crypto: ed25519 seed must be %d bytes, got %d", kEd25519SeedSize, seed.size());
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Library("load ed25519 private key");
  return key;
}

}  // namespace

errors::Result<void> VerifyEd25519(std::string_view public_key, std::string_view message,
                                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize) {
    return errors::Errorf("%w: %d bytes", ErrInvalidPublicKey, public_key.size());
  }
  if (signature.size() != kEd25519SignatureSize) {
    return errors::Errorf("%w: signature of %d bytes", ErrSignatureInvalid, signature.size());
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (!key) {
    // The OpenSSL error is not passed on here, so it has to be cleared by hand.
    ERR_clear_error();
    return errors::Errorf("%w: key not accepted", ErrInvalidPublicKey);
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Library("start ed25519 verification");
  }
  // Ed25519 needs the whole message in one call; OpenSSL offers no piecewise update for it.
  int rc = EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size());
  ERR_clear_error();
  // 1 is the only success. A mismatch gives 0 and other failures may be negative, so a plain truth
  // test would accept some failures.
  if (rc != 1) return ErrSignatureInvalid;
  return errors::Ok();
}

errors::Result<Ed25519KeyPair> GenerateEd25519() {
  Ed25519KeyPair pair;
  pair.seed = TRY(RandomBytes(kEd25519SeedSize));
  // Derived from the seed just drawn, so the two halves always belong together.
  pair.public_key = TRY(Ed25519PublicKey(pair.seed));
  return pair;
}

errors::Result<std::string> Ed25519PublicKey(std::string_view seed) {
  Pkey key = TRY(PrivateKey(seed));
  std::string out(kEd25519PublicKeySize, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the second check
  // against 32.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Library("derive ed25519 public key");
  }
  return out;
}

errors::Result<std::string> SignEd25519(std::string_view seed, std::string_view message) {
  Pkey key = TRY(PrivateKey(seed));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Library("start ed25519 signing");
  }
  std::string out(kEd25519SignatureSize, '\0');
  std::size_t len = out.size();
  // Like verification, signing takes the whole message at once, and len again changes from
  // capacity to bytes written.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Library("ed25519 signing");
  }
  return out;
}

}  // namespace seam::crypto
