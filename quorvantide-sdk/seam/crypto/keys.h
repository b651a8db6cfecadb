// Public-key texts: PEM blocks, PKIX SubjectPublicKeyInfo and OpenSSH lines.
//
// DecodeFirstPEMBlock finds the first well-formed PEM block and ignores
// whatever follows it. ParsePKIXPublicKey accepts any key type that OpenSSL
// knows and names it, so a caller can refuse a non-Ed25519 key with that
// name; only an Ed25519 key exposes its raw 32 bytes. ParseAuthorizedKey
// reads one OpenSSH authorized-key line ("ssh-ed25519 <base64> [comment]",
// a trailing CR LF or LF allowed). None of them trusts a key: that is the
// caller's decision.
//
//   auto block = TRY(crypto::DecodeFirstPEMBlock(text));
//   auto key = TRY(crypto::ParsePKIXPublicKey(block.bytes));
//   if (!key.IsEd25519()) return errors::Errorf("... (%s)", key.type_name);
#pragma once

#include <string>
#include <string_view>

#include "seam/crypto/ed25519.h"

namespace seam::crypto {

inline const errors::Error ErrNoPEMBlock = errors::New("crypto: no PEM block");
inline const errors::Error ErrInvalidPKIX = errors::New("crypto: invalid PKIX public key");
inline const errors::Error ErrInvalidAuthorizedKey = errors::New("crypto: invalid OpenSSH public key line");

struct PEMBlock {
  std::string type;   // the label after "BEGIN ", e.g. "PUBLIC KEY"
  std::string bytes;  // the decoded content
};

// The first PEM block of text: a "-----BEGIN <type>-----" line, Base64
// lines (headers are not supported) and the matching END line.
errors::Result<PEMBlock> DecodeFirstPEMBlock(std::string_view text);

struct PublicKey {
  // OpenSSL's name of the key type: "ED25519", "RSA", "EC", "ED448", ...;
  // for OpenSSH lines the line's key type ("ssh-ed25519", "ssh-rsa", ...).
  std::string type_name;
  // The raw 32-byte key for an Ed25519 key, else empty.
  std::string ed25519;
  bool IsEd25519() const { return ed25519.size() == kEd25519PublicKeySize; }
};

// DER bytes of a SubjectPublicKeyInfo; trailing bytes are refused.
errors::Result<PublicKey> ParsePKIXPublicKey(std::string_view der);

// One OpenSSH authorized-key line. The key type and the type inside the
// Base64 blob must agree; an "ssh-ed25519" blob must hold exactly one
// 32-byte key. Other key types parse with an empty ed25519 field.
errors::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// The PEM text ("-----BEGIN PUBLIC KEY-----" ...) of a raw Ed25519 public
// key, each line ended by line_end.
errors::Result<std::string> EncodeEd25519PublicKeyPEM(std::string_view public_key,
                                                      std::string_view line_end = "\n");
// "ssh-ed25519 <base64>" for a raw Ed25519 public key, without a line end.
errors::Result<std::string> FormatAuthorizedKey(std::string_view public_key);

}  // namespace seam::crypto
