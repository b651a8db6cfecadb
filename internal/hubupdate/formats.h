// Package-private: the wire records of a release channel and their readers.
//
// Every pointer, payload, manifest and cache file is read strictly: one
// JSON value, duplicate keys refused at every depth, keys matched to fields
// exactly (so "channel" and "Channel" can never both count), unknown keys
// ignored, and nesting of 64 levels or more refused before anything is
// decoded. The readers keep no state. Nothing here authenticates bytes by
// itself: verifyEnvelope and the digest check of fetchObject do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "httpsclient/httpsclient.h"
#include "seam/errors/errors.h"

namespace seam::crypto {}

namespace hubupdate {

namespace crypto = ::seam::crypto;

// The largest pointer or object body that is read.
inline constexpr std::size_t maxObjectBytes = 1'048'576;
// Nesting limit of every strictly read record; valid records are at most
// four levels deep.
inline constexpr int maxJSONDepth = 64;

struct objectRef {
  std::string key;     // "objects/" and 64 lower-case hexadecimal digits
  std::string sha256;  // "sha256:" and the same digits
};

struct manifestRef {
  std::string app;  // empty matches every app
  std::string version;
  std::string os;
  std::string arch;
  objectRef ref;  // "key" and "sha256" on the same level
};

struct PointerEnvelope {
  std::int64_t schemaVersion = 0;
  std::string channel;
  std::int64_t generation = 0;
  std::string publishedAt;
  std::string payload;  // standard Base64 of the signed payload bytes
  std::string signatureAlg;
  std::string keyId;
  std::string signature;  // standard Base64 of the 64-byte signature
};

struct pointerPayload {
  std::string channel;
  std::int64_t generation = 0;
  objectRef feed;
  std::vector<manifestRef> manifests;
};

struct ArtifactRef {
  std::string role;
  std::string kind;
  objectRef ref;
};

struct ReleaseManifest {
  std::int64_t schemaVersion = 0;
  std::string app;
  std::string version;
  std::string os;
  std::string arch;
  std::string minHubVersion;
  std::string controlApiRange;
  std::string publishedAt;
  std::vector<ArtifactRef> artifacts;
};

struct CachedValidator {
  std::int64_t generation = 0;
  std::string latestVersion;
  std::string latestDigest;
  std::string minHubVersion;
  std::string checkedAt;
  friend bool operator==(const CachedValidator&, const CachedValidator&) = default;
};

struct cachedValidatorStore {
  // Absent or null in the file: nullopt (the file is then malformed).
  std::optional<std::map<std::string, CachedValidator>> channels;
};

// Strict reading: one JSON value, the rules above, then decoding into the
// record. A repeated key gives "hubupdate: duplicate JSON key %q", content
// after the value "hubupdate: trailing JSON value"; other failures are the
// reader's or the field decoder's own.
errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, PointerEnvelope& out);
errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, pointerPayload& out);
errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, ReleaseManifest& out);
errors::Result<void> unmarshalNoDuplicateKeys(std::string_view bytes, cachedValidatorStore& out);

// The base address without trailing "/", one "/", and the relative path.
std::string joinURL(std::string_view base, std::string_view path);

// GET through a body limit of maxObjectBytes; only status 200 is a result.
errors::Result<std::string> fetchBounded(const errors::Result<httpsclient::Client>& client,
                                         const context::Context& ctx, const std::string& url);
// The pointer at pointer_path ("channels/<channel>.json" when empty), read
// strictly into an envelope.
errors::Result<PointerEnvelope> fetchPointer(const errors::Result<httpsclient::Client>& client,
                                             const context::Context& ctx, std::string_view base,
                                             std::string_view pointer_path, std::string_view channel);
// The object's bytes, checked against its digest (ErrObjectDigestMismatch).
errors::Result<std::string> fetchObject(const errors::Result<httpsclient::Client>& client,
                                        const context::Context& ctx, std::string_view base, const objectRef& ref);

errors::Result<void> validateObjectRef(const objectRef& ref);

// The 32-byte anchor key that verified the envelope for the expected signed
// channel name.
errors::Result<std::string> verifyEnvelope(const PointerEnvelope& envelope, const TrustAnchors& anchors,
                                           std::string_view expected_channel);

errors::Result<ReleaseManifest> parseReleaseManifest(std::string_view bytes);

// "sha256:" and the lower-case hexadecimal SHA-256 of bytes.
std::string digestText(std::string_view bytes);

}  // namespace hubupdate
