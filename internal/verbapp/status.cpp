// The verb "status": the record, its app, its contract and its extras.
#include "seam/strictjson/strictjson.h"
#include "verbapp/runner.h"

namespace verbapp {

namespace {

// The declared extras as strings, from a second reading of the record with
// exact keys (the later of repeated keys wins); empty when that fails.
std::map<std::string, std::string> ReadExtras(const appdescriptor::Descriptor& descriptor, std::string_view bytes) {
  if (descriptor.StatusExtras.empty()) return {};
  strictjson::Policy policy;
  policy.duplicates = strictjson::Duplicates::kLastWins;
  auto doc = strictjson::Read(bytes, policy);
  if (!doc || !doc->value.is_object()) return {};
  std::map<std::string, std::string> raw;
  for (const auto& key : descriptor.StatusExtraKeys()) {
    auto found = doc->value.find(key);
    if (found != doc->value.end() && found->is_string()) raw[key] = found->get<std::string>();
  }
  return descriptor.FilterStatusExtras(raw);
}

}  // namespace

errors::Result<Status> Runner::Status(const context::Context& ctx) const {
  auto out = TRY(run(ctx, "status", {}, descriptor_.Timeouts.Status > context::Duration::zero()
                                            ? descriptor_.Timeouts.Status
                                            : appdescriptor::VerbTimeouts.Status,
                     maxStatusBytes));
  if (out.overflow) {
    return verbError("status", Outcome::kFailed, 0, errors::Errorf("%w: %w", ErrInvalidStatus, ErrOutputTooLong));
  }
  auto record = contract::ParseStatus(out.bytes);
  if (!record) return verbError("status", Outcome::kFailed, 0, ErrInvalidStatus);
  if (record->App != descriptor_.AppID) return verbError("status", Outcome::kFailed, 0, ErrAppMismatch);
  auto negotiated = contract::Negotiate(contract::kVersion, record->ContractVersion);
  if (!negotiated) {
    return verbError("status", Outcome::kContractMismatch, 0,
                     errors::Errorf("app contract %q, Quorvantide contract %q", record->ContractVersion,
                                    contract::kVersion));
  }
  verbapp::Status status;
  static_cast<contract::Status&>(status) = *record;
  status.Negotiated = *negotiated;
  status.Extras = ReadExtras(descriptor_, out.bytes);
  return status;
}

}  // namespace verbapp
