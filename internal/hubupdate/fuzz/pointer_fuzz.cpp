// Fuzzes the strict reading and verification of a channel pointer and of
// a signed payload: outside bytes read before any signature is checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hubupdate/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  hubupdate::PointerEnvelope envelope;
  if (hubupdate::unmarshalNoDuplicateKeys(bytes, envelope)) {
    static const hubupdate::TrustAnchors anchors = {{"zevko-catalog-production-v1", std::string(32, '\x11')}};
    (void)hubupdate::verifyEnvelope(envelope, anchors, "production");
  }
  hubupdate::pointerPayload payload;
  if (hubupdate::unmarshalNoDuplicateKeys(bytes, payload)) {
    (void)hubupdate::validateObjectRef(payload.feed);
    for (const auto& m : payload.manifests) (void)hubupdate::validateObjectRef(m.ref);
  }
  return 0;
}
