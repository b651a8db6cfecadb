/*
 * Checks that installFailure maps the errors of the installer and the catalog to the right kinds.
 * The table runs through single wrapped sentinels, pairs that two rules could claim, and errors
 * that must fall through to the caller's fallback.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "hubupdate/hubupdate.h"
#include "seam/errors/errors.h"
#include "verbappservice/failures.h"

namespace verbappservice {
namespace {

// Wrapping with %w leaves the sentinel findable in the chain, which a copy of its message would
// not be.
errors::Error wrapped(const errors::Error& sentinel) { return errors::Errorf("saxel status: %w", sentinel); }

// No err means success, for which want is the empty kind.
struct Case {
  const char* name;
  std::optional<errors::Error> err;
  const char* want;
};

// ErrNotInstallable and ErrInstallFailed have no rule, so they show the fallback. In the canceled
// case ErrReleaseChanged is wrapped first, but the rule for ErrCanceled stands earlier in the
// table and wins.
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
      {"not installable is the fallback", wrapped(appinstall::ErrNotInstallable), "update-failed"},
      {"text alone is not the sentinel", errors::New(appinstall::ErrCanceled.Message()), "update-failed"},
      {"the earlier rule wins: canceled beside a moved release",
       errors::Errorf("%w: %w", appinstall::ErrReleaseChanged, appinstall::ErrCanceled), "authorization-failed"},
      {"the earlier rule wins: too old inside a tampered catalog",
       errors::Errorf("%w: %w", hubupdate::ErrCatalogTampered, hubupdate::ErrHubTooOld), "hub-too-old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installFailure(c.err, "update-failed"), c.want);
  }
  // Another fallback comes back unchanged, so it is not built into the table.
  EXPECT_EQ(installFailure(errors::New("other"), "installation-failed"), "installation-failed");
}

}  // namespace
}  // namespace verbappservice
