// The state record of the store: reading, its invariants and its exact
// written form.
#include "productcatalog/store.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace productcatalog {
namespace {

using Json = nlohmann::json;

// A value that passes ExpectObject without being an object leaves the default record, revision 0
// with an empty digest. No error is raised for it here; validateState refuses it through
// validEntry.
errors::Result<revisionRecord> DecodeEntry(const Json& v, std::string_view field) {
  TRY(strictjson::ExpectObject(v, field));
  revisionRecord r;
  if (!v.is_object()) return r;
  TRY(strictjson::OnlyKeys(v, {"revision", "sha256"}));
  r.Revision = TRY(strictjson::Uint64(v, "revision"));
  r.SHA256 = TRY(strictjson::String(v, "sha256"));
  return r;
}

// Reads keys and types only and leaves the rules between the fields to validateState. A missing
// "active" keeps revision 0 and is refused there, while a missing "highest_accepted_sha256" comes
// back empty, which the rules accept as a digest that is not known.
errors::Result<stateRecord> Decode(const Json& v) {
  TRY(strictjson::ExpectObject(v, "state"));
  stateRecord s;
  if (!v.is_object()) return s;
  TRY(strictjson::OnlyKeys(
      v, {"schema_version", "active", "previous", "highest_accepted", "highest_accepted_sha256"}));
  s.SchemaVersion = TRY(strictjson::Int64(v, "schema_version"));
  if (const Json* active = strictjson::Member(v, "active")) s.Active = TRY(DecodeEntry(*active, "active"));
  // An explicit null counts as no previous revision, just like a missing key.
  if (const Json* previous = strictjson::Member(v, "previous"); previous && !previous->is_null()) {
    s.Previous = TRY(DecodeEntry(*previous, "previous"));
  }
  s.HighestAccepted = TRY(strictjson::Uint64(v, "highest_accepted"));
  s.HighestAcceptedSHA256 = TRY(strictjson::String(v, "highest_accepted_sha256"));
  return s;
}

// Every refusal wraps ErrCorruptState, which sets a record that breaks the rules apart from bytes
// that could not be decoded.
errors::Result<void> validateState(const stateRecord& s) {
  auto corrupt = [](std::string_view why) { return errors::Errorf("%w: %s", ErrCorruptState, why); };
  if (s.SchemaVersion != stateSchemaVersion) return corrupt("unsupported schema version");
  if (!validEntry(s.Active.Revision, s.Active.SHA256)) return corrupt("active entry is malformed");
  // The highest revision may lie above the active one: after a fallback from 7 to 5 the record
  // holds active 5 and highest 7.
  if (s.HighestAccepted < s.Active.Revision) return corrupt("highest accepted revision is below the active one");
  if (!s.HighestAcceptedSHA256.empty()) {
    if (!validEntry(s.HighestAccepted, s.HighestAcceptedSHA256)) return corrupt("highest accepted entry is malformed");
    // One revision number stands for one content, so equal numbers must carry equal digests.
    if (s.Active.Revision == s.HighestAccepted && s.Active.SHA256 != s.HighestAcceptedSHA256) {
      return corrupt("highest accepted digest differs from the active one");
    }
  }
  if (s.Previous) {
    if (!validEntry(s.Previous->Revision, s.Previous->SHA256)) return corrupt("previous entry is malformed");
    if (s.Previous->Revision >= s.Active.Revision) return corrupt("previous revision is not below the active one");
  }
  return errors::Ok();
}

// Joining the text by hand fixes the key order, which a default nlohmann object would sort by
// name. The replace handler swaps invalid UTF-8 for a replacement character where the default
// handler would throw.
void AppendEntry(std::string& out, const revisionRecord& r) {
  out += "{\"revision\":" + std::to_string(r.Revision) + ",\"sha256\":" + Json(r.SHA256).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

}  // namespace

bool validEntry(std::uint64_t revision, std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  // The size must be 7 + 64 = 71 and is tested first, so substr never starts past the end.
  return revision > 0 && digest.size() == prefix.size() + 64 && digest.starts_with(prefix) &&
         seam::crypto::IsLowerHex(digest.substr(prefix.size()));
}

// The first failing stage decides the error: reading, decoding, trailing data, then the
// invariants. A record with active 5 and highest 4 followed by "x" therefore reports trailing
// data, not ErrCorruptState.
errors::Result<stateRecord> parseState(std::string_view bytes) {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kRefuse;
  policy.max_depth = maxStateJSONDepth;
  // What follows the value is judged after the decoding, whose failures
  // come first.
  policy.trailing = strictjson::Trailing::kLeave;
  auto doc = strictjson::Read(bytes, policy);
  if (!doc) {
    const errors::Error& err = doc.error();
    const auto* detail = errors::As<strictjson::ReadError>(err);
    if (detail && detail->kind == strictjson::Kind::kDepth) {
      return errors::MakeNode(errors::Sprintf("JSON nesting depth exceeds %d", maxStateJSONDepth), {err}, false,
                              nullptr, nullptr);
    }
    if (detail && detail->kind == strictjson::Kind::kDuplicateKey) {
      return errors::MakeNode(errors::Sprintf("duplicate JSON key %q", detail->key), {err}, false, nullptr, nullptr);
    }
    return err;
  }
  auto state = TRY(Decode(doc->value));
  if (auto rest = strictjson::CheckTrailing(bytes, doc->end); !rest) {
    return errors::MakeNode("trailing state data", {rest.error()}, false, nullptr, nullptr);
  }
  TRY(validateState(state));
  return state;
}

// Writes the record as given, without checking it; parseState reads the omitted optional keys back
// as absent or empty.
std::string encodeState(const stateRecord& s) {
  std::string out = "{\"schema_version\":" + std::to_string(s.SchemaVersion) + ",\"active\":";
  AppendEntry(out, s.Active);
  if (s.Previous) {
    out += ",\"previous\":";
    AppendEntry(out, *s.Previous);
  }
  out += ",\"highest_accepted\":" + std::to_string(s.HighestAccepted);
  if (!s.HighestAcceptedSHA256.empty()) {
    out += ",\"highest_accepted_sha256\":" + Json(s.HighestAcceptedSHA256).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "}";
  return out;
}

}  // namespace productcatalog
