// Package-private: the signed channel pointer of the program's release
// channel, its signed payload and the content-addressed references in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appupdate/resolver.h"

namespace appupdate {

struct PointerEnvelope {
  std::int64_t SchemaVersion = 0;  // "schemaVersion"
  std::string Channel;             // "channel"
  std::int64_t Generation = 0;     // "generation"
  std::string PublishedAt;         // "publishedAt"
  std::string Payload;             // "payload": standard Base64
  std::string SignatureAlg;        // "signatureAlg"
  std::string KeyID;               // "keyId"
  std::string Signature;           // "signature": standard Base64
};

struct objectRef {
  std::string key;     // "objects/" and 64 lower-case hex digits
  std::string sha256;  // "sha256:" and the same digits
};

struct manifestRef {
  std::string app;
  std::string version;
  std::string os;
  std::string arch;
  objectRef object;
};

struct pointerPayload {
  std::string channel;
  std::int64_t generation = 0;
  objectRef feed;
  std::vector<manifestRef> manifests;
};

// Strict readers: duplicate keys refused, unknown keys ignored, nothing
// after the value.
errors::Result<PointerEnvelope> parsePointerEnvelope(std::string_view bytes);
errors::Result<pointerPayload> parsePointerPayload(std::string_view bytes);

// The decoded payload bytes and the key that verified them.
struct VerifiedPointer {
  std::string payload;
  std::string key;
};
errors::Result<VerifiedPointer> verifyPointer(std::string_view channel, const TrustKeys& keys,
                                              const PointerEnvelope& envelope);

errors::Result<void> validateObjectReference(const objectRef& ref);

}  // namespace appupdate
