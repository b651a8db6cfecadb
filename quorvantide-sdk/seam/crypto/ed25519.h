// Ed25519 signatures (RFC 8032, pure: no context, no pre-hashing) on OpenSSL 3.
//
// Keys and signatures are raw bytes held in strings: a public key is 32
// bytes, a seed (private key) 32 bytes, a signature 64 bytes. Verification
// fails closed: a key or signature of any other length is a failure, never
// an exception or a crash. Signing exists for tests, fixtures and build
// tools that make their own keys; the program itself only verifies.
//
//   if (auto ok = crypto::VerifyEd25519(anchor, payload, signature); !ok) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The public key is not a usable Ed25519 key (wrong length).
inline const errors::Error ErrInvalidPublicKey = errors::New("crypto: invalid ed25519 public key");
// The signature does not verify (also one of the wrong length).
inline const errors::Error ErrSignatureInvalid = errors::New("crypto: ed25519 signature verification failed");
// OpenSSL failed in a way that says nothing about the inputs.
inline const errors::Error ErrLibrary = errors::New("crypto: openssl failure");

errors::Result<void> VerifyEd25519(std::string_view public_key, std::string_view message,
                                   std::string_view signature);

struct Ed25519KeyPair {
  std::string public_key;  // 32 bytes
  std::string seed;        // 32 bytes; never log or store it in clear
};

// A fresh key pair from the system's random source.
errors::Result<Ed25519KeyPair> GenerateEd25519();
// The public key of a seed.
errors::Result<std::string> Ed25519PublicKey(std::string_view seed);
// The 64-byte signature of message under seed.
errors::Result<std::string> SignEd25519(std::string_view seed, std::string_view message);

}  // namespace seam::crypto

namespace crypto = seam::crypto;
