// The release validator record: its exact bytes and its strict reading.
#include "appupdate/validator.h"

#include <nlohmann/json.hpp>

#include "appupdate/strictread.h"
#include "seam/strictjson/decode.h"

namespace appupdate {

std::string encodeValidator(const catalogValidator& validator) {
  // ordered_json keeps insertion order, so generation comes first and releases last; with the
  // std::map below already sorted by key, equal records give identical bytes.
  nlohmann::ordered_json record = {{"generation", validator.generation},
                                   {"payloadSHA256", validator.payloadSHA256}};
  if (!validator.releases.empty()) {
    nlohmann::ordered_json releases = nlohmann::ordered_json::object();
    for (const auto& [identity, digest] : validator.releases) releases[identity] = digest;
    record["releases"] = std::move(releases);
  }
  return record.dump(2);
}

namespace {

errors::Result<catalogValidator> decodeValidator(std::string_view bytes) {
  catalogValidator out;
  // The fields are filled in place through the captured out; a TRY that fails inside the lambda
  // ends it early, and the outer TRY then drops the half-filled record.
  TRY(unmarshalStrict(bytes, [&out](const nlohmann::json& v) -> errors::Result<void> {
    TRY(strictjson::ExpectObject(v, "validator"));
    out.generation = TRY(strictjson::Int64(v, "generation"));
    out.payloadSHA256 = TRY(strictjson::String(v, "payloadSHA256"));
    if (const nlohmann::json* releases = strictjson::Member(v, "releases")) {
      TRY(strictjson::ExpectObject(*releases, "releases"));
      // items() on an array would yield its indices as keys, so only a real object is walked;
      // otherwise releases stays empty.
      if (releases->is_object()) {
        for (const auto& [identity, digest] : releases->items()) {
          out.releases[identity] = TRY(strictjson::AsString(digest, "releases"));
        }
      }
    }
    return errors::Ok();
  }));
  return out;
}

}  // namespace

errors::Result<catalogValidator> parseValidator(std::string_view bytes) {
  auto decoded = decodeValidator(bytes);
  // Every decoding error is folded into one message. Generation 0 is refused even with a digest
  // present; 1 is the lowest accepted.
  if (!decoded || decoded->generation <= 0 || decoded->payloadSHA256.empty()) {
    return errors::New("appupdate: channel validator is malformed");
  }
  return decoded;
}

}  // namespace appupdate
