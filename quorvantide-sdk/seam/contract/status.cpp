#include <exception>

#include <nlohmann/json.hpp>

#include "seam/contract/contract.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"

namespace seam::contract {

namespace {

bool KnownServiceState(std::string_view state) {
  return state == "running" || state == "stopped" || state == "installing" || state == "updating";
}

// The four fields of the record, as their keys read once folded.
bool IsField(std::string_view pointer) {
  return pointer == "/contract_version" || pointer == "/app" || pointer == "/version" || pointer == "/service_state";
}

// Invalid UTF-8 anywhere in the record (a value, an ignored value, a key)
// is refused, so the version shown is the one the app printed; nesting is
// bounded by the reader's own limit.
strictjson::Policy StatusPolicy() {
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kLastWins;
  policy.keys = strictjson::KeyCase::kFoldASCII;
  policy.trailing = strictjson::Trailing::kRefuse;
  // Any well-formed JSON is welcome under an ignored key.
  policy.huge_numbers = strictjson::HugeNumbers::kSaturate;
  // A field holds a string or null, also where a later repeated key wins.
  policy.allow_kind = [](std::string_view pointer, strictjson::ValueKind kind) {
    return !IsField(pointer) || kind == strictjson::ValueKind::kString || kind == strictjson::ValueKind::kNull;
  };
  return policy;
}

errors::Result<Status> Decode(std::string_view raw) {
  auto doc = TRY(strictjson::Read(raw, StatusPolicy()));
  TRY(strictjson::ExpectObject(doc.value, "status"));
  // Keys arrive folded to lower case, so exact lookups match any case.
  Status s;
  s.ContractVersion = TRY(strictjson::String(doc.value, "contract_version"));
  s.App = TRY(strictjson::String(doc.value, "app"));
  s.Version = TRY(strictjson::String(doc.value, "version"));
  s.ServiceState = TRY(strictjson::String(doc.value, "service_state"));
  return s;
}

}  // namespace

errors::Result<Status> ParseStatus(std::string_view raw) {
  auto s = TRY(Decode(raw));
  if (s.ContractVersion.empty()) return errors::New("missing contract_version");
  if (s.App.empty()) return errors::New("missing app");
  if (s.Version.empty()) return errors::New("missing version");
  if (!KnownServiceState(s.ServiceState)) return errors::Errorf("invalid service_state %q", s.ServiceState);
  return s;
}

errors::Result<std::string> Status::Marshal() const {
  nlohmann::ordered_json record = {
      {"contract_version", ContractVersion},
      {"app", App},
      {"version", Version},
      {"service_state", ServiceState},
  };
  try {
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("write status record: %s", e.what());
  }
}

}  // namespace seam::contract
