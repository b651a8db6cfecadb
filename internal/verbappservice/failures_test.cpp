/*
 * Checks how verbFailure and installFailure turn error chains into the failure kinds of the app
 * row. Each table pairs an error with the expected kind, written as literal text so that a changed
 * constant shows up here. The cases cover single sentinels, chains with two sentinels, where the
 * order of the rules decides, and errors no rule knows, which must give the caller's fallback.
 * Each classifier is also given a sentinel of the other, which has to end in the fallback too.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "hubupdate/hubupdate.h"
#include "seam/errors/errors.h"
#include "verbapp/verberror.h"
#include "verbappservice/failures.h"

namespace verbappservice {
namespace {

// The %w keeps the sentinel in the chain, so a match proves that wrapped errors are searched. The
// prefix is fixed text and is used for install errors as well.
errors::Error wrapped(const errors::Error& sentinel) { return errors::Errorf("saxel status: %w", sentinel); }

// Builds a failed verb in its typed form. With kFailed and no cause no rule matches, while kFailed
// around ErrAppMismatch is classified by that cause.
errors::Error verbError(verbapp::Outcome outcome, std::optional<errors::Error> cause = std::nullopt) {
  return verbapp::VerbError{.AppID = "saxel", .Verb = "status", .Outcome = outcome, .ExitCode = 0, .Err = cause}
      .AsError();
}

// An empty err stands for success and must give the empty kind, not the fallback.
struct Case {
  const char* name;
  std::optional<errors::Error> err;
  const char* want;
};

// In the joined case the version error comes first in the chain, yet "contract-mismatch" is
// expected: the place in the rule table counts, not the place in the chain.
TEST(FailuresTest, VerbFailures) {
  const Case cases[] = {
      {"no error", std::nullopt, ""},
      {"contract mismatch", verbError(verbapp::Outcome::kContractMismatch), "contract-mismatch"},
      {"not installed", verbError(verbapp::Outcome::kNotInstalled), "recovery-needed"},
      {"busy", verbError(verbapp::Outcome::kBusy), "app-busy"},
      {"untrusted entry point", wrapped(verbapp::ErrEntryPointUntrusted), "verification-failed"},
      {"another app's status", verbError(verbapp::Outcome::kFailed, verbapp::ErrAppMismatch), "verification-failed"},
      {"another version", wrapped(verbapp::ErrVersionMismatch), "version-mismatch"},
      {"failed verb", verbError(verbapp::Outcome::kFailed), "startup-failed"},
      {"timed out", verbError(verbapp::Outcome::kFailed, verbapp::ErrTimedOut), "startup-failed"},
      {"text alone is not the sentinel", errors::New(verbapp::ErrBusy.Message()), "startup-failed"},
      {"the earlier rule wins: untrusted around not installed",
       errors::Errorf("%w: %w", verbapp::ErrEntryPointUntrusted, verbapp::ErrNotInstalled), "recovery-needed"},
      {"the earlier rule wins: version around contract",
       errors::Join(wrapped(verbapp::ErrVersionMismatch), wrapped(verbapp::ErrContractMismatch)),
       "contract-mismatch"},
      {"an install sentinel is not a verb failure", wrapped(appinstall::ErrCanceled), "startup-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verbFailure(c.err, "startup-failed"), c.want);
  }
  // A second fallback shows that the value comes from the caller and is not fixed in the
  // classifier.
  EXPECT_EQ(verbFailure(errors::New("other"), "unknown"), "unknown");
}

// Six different sentinels share "catalog-failed". For ErrCatalogTampered around ErrHubTooOld the
// rules are tried in order: canceled and release changed do not match, hub too old does, and the
// catalog rule is never reached.
TEST(FailuresTest, InstallFailures) {
  const Case cases[] = {
      {"no error", std::nullopt, ""},
      {"approval canceled", wrapped(appinstall::ErrCanceled), "authorization-failed"},
      {"release changed", wrapped(appinstall::ErrReleaseChanged), "release-changed"},
      {"hub too old", wrapped(hubupdate::ErrHubTooOld), "hub-too-old"},
      {"catalog unreachable", wrapped(hubupdate::ErrCatalogUnreachable), "catalog-failed"},
      {"catalog tampered", wrapped(hubupdate::ErrCatalogTampered), "catalog-failed"},
      {"generation regression", wrapped(hubupdate::ErrGenerationRegression), "catalog-failed"},
      {"version regression", wrapped(hubupdate::ErrVersionRegression), "catalog-failed"},
      {"validator conflict", wrapped(hubupdate::ErrValidatorConflict), "catalog-failed"},
      {"channel unsupported", wrapped(appinstall::ErrChannelUnsupported), "catalog-failed"},
      {"package failed", wrapped(appinstall::ErrInstallFailed), "update-failed"},
      {"a verb sentinel is not an install failure", wrapped(verbapp::ErrBusy), "update-failed"},
      {"the earlier rule wins: canceled beside a moved release",
       errors::Errorf("%w: %w", appinstall::ErrReleaseChanged, appinstall::ErrCanceled), "authorization-failed"},
      {"the earlier rule wins: too old inside a tampered catalog",
       errors::Errorf("%w: %w", hubupdate::ErrCatalogTampered, hubupdate::ErrHubTooOld), "hub-too-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installFailure(c.err, "update-failed"), c.want);
  }
  // Same unmatched error as for verbs, with a fallback other than the one in the loop.
  EXPECT_EQ(installFailure(errors::New("other"), "installation-failed"), "installation-failed");
}

}  // namespace
}  // namespace verbappservice
