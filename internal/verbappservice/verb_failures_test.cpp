/*
 * Checks which failure kind verbFailure gives for errors built the ways a verb can produce them: a
 * bare outcome, an outcome with a cause, a wrapped sentinel and several sentinels joined. The
 * table runs with one fallback, and a last check uses another. Expected kinds are spelled out as
 * text, so a changed constant shows up here too.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "seam/errors/errors.h"
#include "verbapp/verberror.h"
#include "verbappservice/failures.h"

namespace verbappservice {
namespace {

// Wrapping with %w keeps the sentinel findable in the chain; a copy of its text would not match.
errors::Error wrappedStatus(const errors::Error& sentinel) { return errors::Errorf("saxel status: %w", sentinel); }

// Without a cause the outcome alone has to select the rule, as kBusy does for app-busy.
errors::Error verbError(verbapp::Outcome outcome, std::optional<errors::Error> cause = std::nullopt) {
  return verbapp::VerbError{.AppID = "saxel", .Verb = "status", .Outcome = outcome, .ExitCode = 0, .Err = cause}
      .AsError();
}

struct VerbCase {
  const char* name;
  std::optional<errors::Error> err;
  const char* want;
};

TEST(FailuresTest, VerbFailures) {
  // No verb rule yields "startup-failed", so a row that wants it proves that no rule matched and
  // the fallback came through.
  const VerbCase cases[] = {
      {"no error", std::nullopt, ""},
      {"contract mismatch", verbError(verbapp::Outcome::kContractMismatch), "contract-mismatch"},
      {"not installed", verbError(verbapp::Outcome::kNotInstalled), "recovery-needed"},
      {"busy", verbError(verbapp::Outcome::kBusy), "app-busy"},
      {"untrusted entry point", wrappedStatus(verbapp::ErrEntryPointUntrusted), "verification-failed"},
      {"another app's status", verbError(verbapp::Outcome::kFailed, verbapp::ErrAppMismatch), "verification-failed"},
      {"another version", wrappedStatus(verbapp::ErrVersionMismatch), "version-mismatch"},
      {"failed verb", verbError(verbapp::Outcome::kFailed), "startup-failed"},
      {"timed out", verbError(verbapp::Outcome::kFailed, verbapp::ErrTimedOut), "startup-failed"},
      {"text alone is not the sentinel", errors::New(verbapp::ErrBusy.Message()), "startup-failed"},
      {"the earlier rule wins: untrusted around not installed",
       errors::Errorf("%w: %w", verbapp::ErrEntryPointUntrusted, verbapp::ErrNotInstalled), "recovery-needed"},
      {"the earlier rule wins: version around contract",
       errors::Join(wrappedStatus(verbapp::ErrVersionMismatch), wrappedStatus(verbapp::ErrContractMismatch)),
       "contract-mismatch"},
      {"an install sentinel is not a verb failure", wrappedStatus(appinstall::ErrCanceled), "startup-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verbFailure(c.err, "startup-failed"), c.want);
  }
  // A second fallback shows that the value comes from the caller and is not fixed.
  EXPECT_EQ(verbFailure(errors::New("other"), "unknown"), "unknown");
}

}  // namespace
}  // namespace verbappservice
