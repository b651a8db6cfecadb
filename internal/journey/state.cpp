// The state record's reading, its exact written form, its stamps and its
// identifiers.
#include "journey/state.h"

#include <array>

#include <nlohmann/json.hpp>

#include "seam/crypto/encoding.h"
#include "seam/crypto/random.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"
#include "seam/timefmt/timefmt.h"

namespace journey {
namespace {

using Json = nlohmann::json;

// Returns the text as a complete JSON string, quotes and escapes included, so encodeState can
// append it as it is. With the replace handler, dump does not throw on invalid UTF-8; non-ASCII
// text is written unescaped.
std::string Quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first field that cannot be read ends the decoding with its error. A missing or null text
// reads as empty, so a record without a stage passes here and fails the stage check in parseState.
errors::Result<State> Decode(const Json& v) {
  State s;
  s.SchemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
  s.Stage = TRY(strictjson::String(v, "stage"));
  s.RequestID = TRY(strictjson::String(v, "requestId"));
  s.InstallOperationID = TRY(strictjson::String(v, "installOperationId"));
  s.Failure = TRY(strictjson::String(v, "failure"));
  s.EditorOpenedAt = TRY(strictjson::String(v, "editorOpenedAt"));
  s.GuidanceDismissed = TRY(strictjson::Bool(v, "guidanceDismissed"));
  s.UpdatedAt = TRY(strictjson::String(v, "updatedAt"));
  return s;
}

}  // namespace

// The match is exact, so "None" and the empty text are not stages.
bool IsStage(std::string_view stage) {
  static constexpr std::array kStages = {kStageNone, kStageInstalling, kStageConfirming, kStageInstalled,
                                         kStageFailed};
  for (std::string_view known : kStages) {
    if (stage == known) return true;
  }
  return false;
}

bool OpenEnabled(const State& state) { return state.Stage == kStageInstalled; }

State Fresh(context::Time now) {
  State s;
  s.SchemaVersion = kSchemaVersion;
  s.Stage = kStageNone;
  s.UpdatedAt = timestamp(now);
  return s;
}

std::string timestamp(context::Time t) { return timefmt::FormatSeconds(t); }

// Each byte becomes two digits, 16 to 32. A failure of the random source is returned to the
// caller.
errors::Result<std::string> randomID() {
  std::string bytes = TRY(seam::crypto::RandomBytes(16));
  return seam::crypto::EncodeHex(bytes);
}

// Built by hand because a default nlohmann object would sort its keys by name. The first two
// fields are always present, so every later one can start with its own comma.
std::string encodeState(const State& s) {
  std::string out = "{\"schemaVersion\":" + std::to_string(s.SchemaVersion) + ",\"stage\":" + Quoted(s.Stage);
  if (!s.RequestID.empty()) out += ",\"requestId\":" + Quoted(s.RequestID);
  if (!s.InstallOperationID.empty()) out += ",\"installOperationId\":" + Quoted(s.InstallOperationID);
  if (!s.Failure.empty()) out += ",\"failure\":" + Quoted(s.Failure);
  if (!s.EditorOpenedAt.empty()) out += ",\"editorOpenedAt\":" + Quoted(s.EditorOpenedAt);
  if (s.GuidanceDismissed) out += ",\"guidanceDismissed\":true";
  out += ",\"updatedAt\":" + Quoted(s.UpdatedAt) + "}";
  return out;
}

errors::Result<State> parseState(std::string_view bytes) {
  strictjson::Policy policy;
  // Otherwise a record naming two stages would need one to win silently.
  policy.duplicates = strictjson::Duplicates::kRefuse;
  auto doc = strictjson::Read(bytes, policy);
  // The reader's own failure says nothing a caller could act on; the
  // record is corrupt, whatever is wrong with it.
  if (!doc || !doc->value.is_object()) return ErrCorruptState;
  auto state = Decode(doc->value);
  // The failure test comes first because the other two read the decoded record.
  if (!state || state->SchemaVersion != kSchemaVersion || !IsStage(state->Stage)) return ErrCorruptState;
  return state;
}

}  // namespace journey
