// The signed pointer: envelope, signature over the payload's exact bytes,
// pointer rules, and the binding of catalog bytes to a pointer.
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "seam/productcatalog/jsontext.h"
#include "seam/productcatalog/productcatalog.h"
#include "seam/strictjson/decode.h"
#include "seam/timefmt/timefmt.h"

namespace seam::productcatalog {
namespace {

using Json = nlohmann::json;

// Verifies a signed pointer and ties catalog bytes to it. VerifySignedPointer limits the size,
// reads the JSON, decodes the envelope, finds the key, checks the signature over the raw payload
// text, and after that decodes the payload and applies validatePointer. This order keeps the
// payload's fields from being used before the signature holds. The Pointer methods then compare a
// catalog's size, digest and revision with the verified values.
struct Envelope {
  std::string KeyID;
  std::string Signature;
};

errors::Result<Envelope> DecodeEnvelope(const Json& v) {
  if (!v.is_object()) return errors::New("pointer envelope is not a JSON object");
  // The payload key is permitted but not decoded here; its content has to wait for the signature
  // check.
  TRY(strictjson::OnlyKeys(v, {"key_id", "payload", "signature"}));
  Envelope e;
  e.KeyID = TRY(strictjson::String(v, "key_id"));
  e.Signature = TRY(strictjson::String(v, "signature"));
  return e;
}

errors::Result<Pointer> DecodePayload(const Json* v) {
  // A null pointer stands for an envelope without a payload member.
  if (v == nullptr || !v->is_object()) return errors::New("payload is not a JSON object");
  TRY(strictjson::OnlyKeys(*v, {"channel", "revision", "published_at", "catalog"}));
  Pointer p;
  p.Channel = TRY(strictjson::String(*v, "channel"));
  p.Revision = TRY(strictjson::Uint64(*v, "revision"));
  p.PublishedAt = TRY(strictjson::String(*v, "published_at"));
  // Without this member the digest stays empty and the size 0, which validatePointer refuses.
  if (const Json* catalog = strictjson::Member(*v, "catalog")) {
    TRY(strictjson::ExpectObject(*catalog, "catalog"));
    if (catalog->is_object()) {
      TRY(strictjson::OnlyKeys(*catalog, {"sha256", "bytes"}));
      p.Catalog.SHA256 = TRY(strictjson::String(*catalog, "sha256"));
      p.Catalog.Bytes = TRY(strictjson::Uint64(*catalog, "bytes"));
    }
  }
  return p;
}

bool WellFormedDigest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  // The length must be 7 + 64 = 71 characters. Testing it first also keeps the substr within the
  // text.
  return digest.size() == prefix.size() + 64 && digest.starts_with(prefix) &&
         seam::crypto::IsLowerHex(digest.substr(prefix.size()));
}

errors::Result<void> validatePointer(const Pointer& p) {
  if (p.Channel != "production") return errors::Errorf("product catalog: pointer channel %q is invalid", p.Channel);
  if (p.Revision < 1) return errors::New("product catalog: pointer revision must be positive");
  // The time is parsed just to prove it valid; the record keeps the text as it was sent.
  if (auto t = timefmt::Parse(p.PublishedAt); !t) {
    return errors::Errorf("product catalog: pointer published_at: %w", t.error());
  }
  if (!WellFormedDigest(p.Catalog.SHA256)) return errors::New("product catalog: pointer catalog digest is invalid");
  // The accepted range is 1 to 1048576, so a pointer cannot announce a catalog larger than the
  // package's limit; 2000000 is refused.
  if (p.Catalog.Bytes < 1 || p.Catalog.Bytes > maxCatalogBytes) {
    return errors::New("product catalog: pointer catalog bytes must be positive");
  }
  return errors::Ok();
}

}  // namespace

errors::Result<Pointer> VerifySignedPointer(std::string_view pointer, const TrustedKeys& trusted) {
  // The limit comes before parsing, so an oversized input costs no reading.
  if (pointer.size() > maxPointerBytes) {
    return errors::Errorf("product catalog: pointer exceeds %d bytes", maxPointerBytes);
  }
  // The span of /payload is requested now because the parsed value no longer holds the original
  // spacing, which the signature covers.
  auto doc = TRY(detail::rejectDuplicateJSONKeys(pointer, {"/payload"}));
  auto envelope = DecodeEnvelope(doc.value);
  if (!envelope) return errors::Errorf("product catalog: parse pointer: %w", envelope.error());

  auto key = trusted.find(envelope->KeyID);
  if (key == trusted.end()) return errors::Errorf("product catalog: pointer key %q is not trusted", envelope->KeyID);
  // The map takes strings of any length, so the size is checked before the key reaches the Ed25519
  // code.
  if (key->second.size() != seam::crypto::kEd25519PublicKeySize) {
    return errors::Errorf("product catalog: pointer key %q has invalid length", envelope->KeyID);
  }
  auto signature = seam::crypto::DecodeBase64(envelope->Signature);
  if (!signature) return errors::Errorf("product catalog: decode pointer signature: %w", signature.error());

  // The signed bytes are the payload member's value exactly as it stands.
  std::string_view payload;
  // The span is cut from the same text that was parsed, and the result is a view into it, not a
  // copy.
  if (auto span = doc.SpanOf("/payload")) payload = span->In(pointer);
  if (!seam::crypto::VerifyEd25519(key->second, payload, *signature)) {
    return errors::New("product catalog: pointer signature verification failed");
  }

  // Duplicate keys were refused during reading, so this member is the same value whose bytes were
  // just verified.
  auto decoded = DecodePayload(strictjson::Member(doc.value, "payload"));
  if (!decoded) return errors::Errorf("product catalog: parse pointer payload: %w", decoded.error());
  TRY(validatePointer(*decoded));
  return decoded;
}

errors::Result<void> Pointer::VerifyCatalogBytes(std::string_view catalog) const {
  // The size comparison is cheap and spares hashing a catalog of the wrong length.
  if (catalog.size() != Catalog.Bytes) return errors::New("product catalog: catalog byte count mismatch");
  if (seam::crypto::DigestText(seam::crypto::SHA256Of(catalog)) != Catalog.SHA256) {
    return errors::New("product catalog: catalog digest mismatch");
  }
  return errors::Ok();
}

// Nothing here links the record to the bytes, so the caller must pass the record loaded from those
// same bytes.
errors::Result<void> Pointer::VerifyCatalog(std::string_view catalog_bytes, const ProductCatalog& catalog) const {
  TRY(VerifyCatalogBytes(catalog_bytes));
  if (Revision != catalog.Revision) {
    return errors::Errorf("product catalog: pointer revision %d does not match catalog revision %d", Revision,
                          catalog.Revision);
  }
  return errors::Ok();
}

}  // namespace seam::productcatalog
