/*
 * Turns the error of an app verb into a failure kind by handing classifyFailure an ordered rule
 * table and the caller's fallback.
 */
#include <vector>

#include "producthub/records.h"
#include "verbapp/verberror.h"
#include "verbappservice/failures.h"

namespace verbappservice {

namespace {

// Order decides when an error matches several rules: an untrusted entry point wrapped together
// with not installed gives recovery-needed, the earlier rule.
const std::vector<FailureRule>& verbRules() {
  static const std::vector<FailureRule> rules = {
      {{verbapp::ErrContractMismatch}, producthub::kFailureContractMismatch},
      {{verbapp::ErrNotInstalled}, producthub::kFailureRecoveryNeeded},
      {{verbapp::ErrBusy}, producthub::kFailureAppBusy},
      {{verbapp::ErrEntryPointUntrusted, verbapp::ErrAppMismatch}, producthub::kFailureVerificationFailed},
      {{verbapp::ErrVersionMismatch}, producthub::kFailureVersionMismatch},
  };
  return rules;
}

}  // namespace

std::string verbFailure(const std::optional<errors::Error>& err, std::string_view fallback) {
  return classifyFailure(err, verbRules(), fallback);
}

}  // namespace verbappservice
