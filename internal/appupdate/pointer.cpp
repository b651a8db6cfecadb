// The signed channel pointer: strict reading and signature verification.
#include "appupdate/pointer.h"

#include "appupdate/strictread.h"
#include "appupdate/transaction.h"

#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/decode.h"

namespace appupdate {
namespace {

using Json = nlohmann::json;

// Reads both members from the object it is given. For a manifest entry that is the entry itself,
// so key and sha256 sit beside app and version rather than in a nested object.
errors::Result<objectRef> readObjectRef(const Json& value, std::string_view field) {
  TRY(strictjson::ExpectObject(value, field));
  objectRef ref;
  ref.key = TRY(strictjson::String(value, "key"));
  ref.sha256 = TRY(strictjson::String(value, "sha256"));
  return ref;
}

}  // namespace

// Nothing read here is verified yet, and the payload is still Base64 text. The envelope goes to
// verifyPointer next, and the payload that it returns is what parsePointerPayload should be given.
errors::Result<PointerEnvelope> parsePointerEnvelope(std::string_view bytes) {
  PointerEnvelope e;
  TRY(unmarshalStrict(bytes, [&e](const Json& v) -> errors::Result<void> {
    TRY(strictjson::ExpectObject(v, "pointer"));
    e.SchemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
    e.Channel = TRY(strictjson::String(v, "channel"));
    e.Generation = TRY(strictjson::Int64(v, "generation"));
    e.PublishedAt = TRY(strictjson::String(v, "publishedAt"));
    e.Payload = TRY(strictjson::String(v, "payload"));
    e.SignatureAlg = TRY(strictjson::String(v, "signatureAlg"));
    e.KeyID = TRY(strictjson::String(v, "keyId"));
    e.Signature = TRY(strictjson::String(v, "signature"));
    return errors::Ok();
  }));
  return e;
}

errors::Result<pointerPayload> parsePointerPayload(std::string_view bytes) {
  pointerPayload p;
  TRY(unmarshalStrict(bytes, [&p](const Json& v) -> errors::Result<void> {
    TRY(strictjson::ExpectObject(v, "payload"));
    p.channel = TRY(strictjson::String(v, "channel"));
    p.generation = TRY(strictjson::Int64(v, "generation"));
    // An absent feed leaves both strings empty, which is no error here but is refused by
    // validateObjectReference.
    if (const Json* feed = strictjson::Member(v, "feed")) p.feed = TRY(readObjectRef(*feed, "feed"));
    if (const Json* list = strictjson::Member(v, "manifests")) {
      TRY(strictjson::ExpectArray(*list, "manifests"));
      // Null gets past ExpectArray and counts as no manifests.
      if (list->is_array()) {
        for (const Json& element : *list) {
          manifestRef ref;
          // Comes first because it also establishes that the element is an object, before the
          // remaining members are read from it.
          ref.object = TRY(readObjectRef(element, "manifests"));
          ref.app = TRY(strictjson::String(element, "app"));
          ref.version = TRY(strictjson::String(element, "version"));
          ref.os = TRY(strictjson::String(element, "os"));
          ref.arch = TRY(strictjson::String(element, "arch"));
          p.manifests.push_back(std::move(ref));
        }
      }
    }
    return errors::Ok();
  }));
  return p;
}

// The signature covers the decoded payload alone, not the envelope around it. The envelope's
// generation and publication time are therefore unsigned; the payload carries its own channel and
// generation, and comparing those with the envelope is left to the caller.
errors::Result<VerifiedPointer> verifyPointer(std::string_view channel, const TrustKeys& keys,
                                              const PointerEnvelope& envelope) {
  if (envelope.SchemaVersion != 1 || envelope.SignatureAlg != "ed25519" || envelope.Channel != channel) {
    return errors::New("appupdate: unsupported channel pointer");
  }
  auto key = keys.find(envelope.KeyID);
  // KeyID merely selects among the keys the caller trusts; it cannot introduce a new one. The
  // length check keeps a key of the wrong size from reaching the verification.
  if (key == keys.end() || key->second.size() != crypto::kEd25519PublicKeySize) {
    return errors::New("appupdate: untrusted channel signing key");
  }
  auto payload = crypto::DecodeBase64(envelope.Payload);
  if (!payload) return errors::New("appupdate: malformed signed pointer payload");
  auto signature = crypto::DecodeBase64(envelope.Signature);
  // The order matters: a signature that failed to decode must not be dereferenced.
  if (!signature || !crypto::VerifyEd25519(key->second, *payload, *signature)) {
    return errors::New("appupdate: channel signature verification failed");
  }
  // Hands back the exact bytes that were verified, so the caller need not decode the envelope a
  // second time.
  return VerifiedPointer{std::move(*payload), key->second};
}

// The object's name and its digest must carry the same 64 digits, so a reference cannot name one
// object and state the hash of another. A valid key has 8 + 64 = 72 characters and a valid sha256
// has 7 + 64 = 71.
errors::Result<void> validateObjectReference(const objectRef& ref) {
  constexpr std::string_view kKeyPrefix = "objects/";
  constexpr std::string_view kDigestPrefix = "sha256:";
  std::string_view key = ref.key;
  if (!key.starts_with(kKeyPrefix) || key.size() != kKeyPrefix.size() + 64) {
    return errors::New("appupdate: invalid content-addressed object reference");
  }
  std::string_view digits = key.substr(kKeyPrefix.size());
  if (ref.sha256.size() != kDigestPrefix.size() + digits.size() || !ref.sha256.starts_with(kDigestPrefix) ||
      std::string_view(ref.sha256).substr(kDigestPrefix.size()) != digits) {
    return errors::New("appupdate: invalid content-addressed object reference");
  }
  // Checking the key's digits is enough, as the digest's were just found equal. The 32 is in
  // bytes, meaning 64 digits; upper-case digits are refused.
  if (!isLowerHex(digits, 32)) return errors::New("appupdate: invalid content-addressed object digest");
  return errors::Ok();
}

}  // namespace appupdate
