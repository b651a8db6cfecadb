// The command-line contract between Quorvantide and a desktop app: the
// exit codes, the status record printed by the verb "status", and the
// negotiation of the contract version. Apps use it to write their answers;
// Quorvantide uses it to read them.
//
// ParseStatus is lenient where apps differ harmlessly (keys in any ASCII
// letter case, the later of repeated keys wins, null is empty, unknown
// keys ignored) and strict where a wrong answer could pass (a field of the
// wrong JSON type, anything after the record, nesting deeper than 1000
// levels). Messages carry no component prefix: they are the causes that the
// runner replaces by its own sentinels, so callers should not match them.
//
//   auto status = TRY(contract::ParseStatus(output));
//   auto negotiated = TRY(contract::Negotiate(contract::kVersion, status.ContractVersion));
#pragma once

#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace seam::contract {

// The contract version Quorvantide speaks.
inline constexpr std::string_view kVersion = "1.1";

// Exit codes of every verb.
inline constexpr int ExitOK = 0;
inline constexpr int ExitContractMismatch = 10;
inline constexpr int ExitNotInstalled = 11;
inline constexpr int ExitBusy = 13;
inline constexpr int ExitUsage = 64;

// The one JSON object an app prints for the verb "status".
struct Status {
  std::string ContractVersion;  // "contract_version": major.minor
  std::string App;              // "app": the answering app's id
  std::string Version;          // "version": the installed version
  std::string ServiceState;     // "service_state": running, stopped, installing or updating

  // Compact JSON with all four keys in the order above, also when empty;
  // fails on text that is not valid UTF-8.
  errors::Result<std::string> Marshal() const;

  friend bool operator==(const Status&, const Status&) = default;
};

// Reads one status record and checks, in this order, that the contract
// version, the app and the version are not empty and that the service
// state is one of the four (compared case-sensitively).
errors::Result<Status> ParseStatus(std::string_view raw);

// The version both sides speak: the common major and the smaller minor,
// "%d.%d". hub is Quorvantide's version, app the record's. A version is two
// decimal integers joined by one point, each with an optional plus sign and
// leading zeros; a minus sign is refused.
errors::Result<std::string> Negotiate(std::string_view hub, std::string_view app);

}  // namespace seam::contract

namespace contract = seam::contract;
