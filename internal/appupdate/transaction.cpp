/*
 * Turns the update record into JSON and back, and guards its state changes in memory; no file is
 * opened here. encodeTransaction writes the keys that decodeTransaction reads, so a field added to
 * one belongs in the other. unmarshalStrict puts the strict reader in front of the decoder and
 * hands over a result only once the whole record is read. advanceTransaction consults the table
 * before it touches the state. transactionID makes identifiers of the form that isLowerHex accepts
 * for n = 16.
 */
#include "appupdate/transaction.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "appupdate/privatefiles.h"
#include "appupdate/strictread.h"
#include "seam/strictjson/decode.h"

namespace appupdate {

namespace {

struct transition {
  std::string_view from;
  std::array<std::string_view, 2> to;
};

// Succeeded and failed have no row as a starting state, which makes them final: allowed finds
// nothing for them and refuses.
constexpr std::array transitions = {
    transition{stateVerified, {stateReplacing, stateFailed}},
    transition{stateReplacing, {stateInstalled, stateFailed}},
    transition{stateInstalled, {stateAwaitingConfirmation, stateFailed}},
    transition{stateAwaitingConfirmation, {stateSucceeded, stateFailed}},
};

bool allowed(std::string_view from, std::string_view to) {
  for (const transition& t : transitions) {
    // A starting state has one row, so the first match decides. No row lists its own state as a
    // target, so replacing to replacing is refused.
    if (t.from == from) return t.to[0] == to || t.to[1] == to;
  }
  return false;
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // A plain char may be signed; 0xfe would then shift as a negative number and index before the
    // table. Unsigned, it gives 15 and 14, "fe".
    auto u = static_cast<unsigned char>(c);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

// Stops at the first field that does not fit, with the earlier ones already assigned, so out must
// be a copy the caller can drop.
errors::Result<void> decodeTransaction(const nlohmann::json& v, Transaction& out) {
  TRY(strictjson::ExpectObject(v, "transaction"));
  out.replacementRequested = TRY(strictjson::Bool(v, "replacementRequested"));
  out.failureReported = TRY(strictjson::Bool(v, "failureReported"));
  out.failureStage = TRY(strictjson::String(v, "failureStage"));
  out.failureCode = TRY(strictjson::Int64(v, "failureCode"));
  out.schemaVersion = TRY(strictjson::Int64(v, "schemaVersion"));
  out.id = TRY(strictjson::String(v, "transactionID"));
  out.installedVersion = TRY(strictjson::String(v, "installedVersion"));
  out.targetVersion = TRY(strictjson::String(v, "targetVersion"));
  out.generation = TRY(strictjson::Int64(v, "generation"));
  out.artifactDigest = TRY(strictjson::String(v, "artifactDigest"));
  out.artifactSignature = TRY(strictjson::String(v, "artifactSignature"));
  out.artifactKind = TRY(strictjson::String(v, "artifactKind"));
  out.stageFile = TRY(strictjson::String(v, "stageFile"));
  out.state = TRY(strictjson::String(v, "state"));
  out.restartRequired = TRY(strictjson::Bool(v, "restartRequired"));
  return errors::Ok();
}

}  // namespace

std::string encodeTransaction(const Transaction& t) {
  // The ordered variant keeps keys as inserted; plain nlohmann::json would sort them and change
  // the record's bytes.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (t.replacementRequested) j["replacementRequested"] = true;
  if (t.failureReported) j["failureReported"] = true;
  if (!t.failureStage.empty()) j["failureStage"] = t.failureStage;
  if (t.failureCode != 0) j["failureCode"] = t.failureCode;
  j["schemaVersion"] = t.schemaVersion;
  j["transactionID"] = t.id;
  j["installedVersion"] = t.installedVersion;
  j["targetVersion"] = t.targetVersion;
  j["generation"] = t.generation;
  j["artifactDigest"] = t.artifactDigest;
  j["artifactSignature"] = t.artifactSignature;
  j["artifactKind"] = t.artifactKind;
  j["stageFile"] = t.stageFile;
  j["state"] = t.state;
  if (t.restartRequired) j["restartRequired"] = true;
  // Invalid UTF-8 in a text is written as U+FFFD rather than refused.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

errors::Result<void> unmarshalStrict(std::string_view bytes, Transaction& out) {
  // Work on a copy, so a refused record leaves out as it was. protectedStageFile is not decoded
  // and keeps the caller's value.
  Transaction read = out;
  TRY(unmarshalStrict(bytes, [&read](const nlohmann::json& v) { return decodeTransaction(v, read); }));
  out = std::move(read);
  return errors::Ok();
}

errors::Result<void> advanceTransaction(Transaction& transaction, std::string_view next) {
  if (!allowed(transaction.state, next)) {
    return errors::Errorf("appupdate: invalid transaction transition from %q to %q", transaction.state,
                          std::string(next));
  }
  transaction.state = std::string(next);
  return errors::Ok();
}

bool isLowerHex(std::string_view text, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

errors::Result<std::string> transactionID() {
  std::string bytes = TRY(platform::CurrentPrivateFileCalls().random16());
  return lowerHex(bytes);
}

}  // namespace appupdate
