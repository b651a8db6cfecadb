#include "appupdate/strictread.h"

#include "seam/strictjson/strictjson.h"

namespace appupdate {

errors::Result<void> unmarshalStrict(std::string_view bytes, const strictDecoder& decode) {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kRefuse;
  // What follows the value is judged after the decoding.
  policy.trailing = strictjson::Trailing::kLeave;
  auto doc = strictjson::Read(bytes, policy);
  if (!doc) {
    if (const auto* detail = errors::As<strictjson::ReadError>(doc.error())) {
      if (detail->kind == strictjson::Kind::kDuplicateKey) {
        return errors::Errorf("appupdate: duplicate JSON key %q", detail->key);
      }
      if (detail->non_string_key) return errors::New("appupdate: non-string JSON key");
    }
    return doc.error();
  }
  TRY(decode(doc->value));
  if (!strictjson::CheckTrailing(bytes, doc->end)) return errors::New("appupdate: trailing JSON value");
  return errors::Ok();
}

}  // namespace appupdate
