/*
 * Turns an install's error into the failure kind of the app row, using an ordered table of
 * sentinels.
 */
#include <vector>

#include "appinstall/appinstall.h"
#include "hubupdate/hubupdate.h"
#include "producthub/records.h"
#include "verbappservice/failures.h"

namespace verbappservice {

namespace {

// Order matters: a canceled approval beside a changed release reports the cancellation. Built on
// first use, so it does not depend on when sentinels defined elsewhere are initialized.
const std::vector<FailureRule>& installRules() {
  static const std::vector<FailureRule> rules = {
      {{appinstall::ErrCanceled}, producthub::kFailureAuthorizationFailed},
      {{appinstall::ErrReleaseChanged}, producthub::kFailureReleaseChanged},
      {{hubupdate::ErrHubTooOld}, producthub::kFailureHubTooOld},
      {{hubupdate::ErrCatalogUnreachable, hubupdate::ErrCatalogTampered, hubupdate::ErrGenerationRegression,
        hubupdate::ErrVersionRegression, hubupdate::ErrValidatorConflict, appinstall::ErrChannelUnsupported},
       producthub::kFailureCatalogFailed},
  };
  return rules;
}

}  // namespace

std::string installFailure(const std::optional<errors::Error>& err, std::string_view fallback) {
  return classifyFailure(err, installRules(), fallback);
}

}  // namespace verbappservice
