// Verification of a signed channel pointer.
#include "hubupdate/formats.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"

namespace hubupdate {

errors::Result<std::string> verifyEnvelope(const PointerEnvelope& envelope, const TrustAnchors& anchors,
                                           std::string_view expected_channel) {
  if (envelope.schemaVersion != 1 || envelope.signatureAlg != "ed25519") return ErrEnvelopeUnsupported;
  auto anchor = anchors.find(envelope.keyId);
  if (anchor == anchors.end() || anchor->second.size() != crypto::kEd25519PublicKeySize) {
    return ErrEnvelopeKeyIDUnknown;
  }
  auto payload = crypto::DecodeBase64(envelope.payload);
  if (!payload) return errors::Errorf("%w: malformed payload encoding", ErrEnvelopeSignatureInvalid);
  auto signature = crypto::DecodeBase64(envelope.signature);
  if (!signature) return ErrEnvelopeSignatureInvalid;
  // The signature covers the decoded payload bytes, nothing else.
  if (!crypto::VerifyEd25519(anchor->second, *payload, *signature)) return ErrEnvelopeSignatureInvalid;
  pointerPayload signed_payload;
  if (!unmarshalNoDuplicateKeys(*payload, signed_payload)) {
    return errors::Errorf("%w: malformed signed payload", ErrEnvelopeSignatureInvalid);
  }
  // Only the payload is authenticated; the envelope's copies count only
  // because they must agree with it.
  if (envelope.channel != signed_payload.channel || envelope.channel != expected_channel ||
      envelope.generation != signed_payload.generation) {
    return ErrEnvelopePayloadMismatch;
  }
  return anchor->second;
}

}  // namespace hubupdate
