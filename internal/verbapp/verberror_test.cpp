/*
 * Builds VerbError records by hand, with no verb run, and checks what AsError makes of them. The
 * first test compares each outcome with the four outcome sentinels, and the second checks the
 * exact text, the cause and the record's recovery. Both rely on errors::Is searching the outcome's
 * sentinel and the cause alike.
 */
#include "verbapp/verberror.h"

#include <gtest/gtest.h>

#include "context/context.h"

namespace verbapp {
namespace {

TEST(VerbError, MatchesOnlyTheSentinelOfItsOutcome) {
  const errors::Error sentinels[] = {ErrContractMismatch, ErrNotInstalled, ErrBusy, ErrFailed};
  struct Case {
    Outcome outcome;
    const char* text;
    int matches;  // index into sentinels, or -1 for none
  };
  // The value 9 has no enumerator: OutcomeText falls back to "failed", but SentinelOf gives
  // nothing, so the error reads like kFailed and still matches none of the four.
  const Case cases[] = {
      {Outcome::kOK, "ok", -1},
      {Outcome::kContractMismatch, "contract-mismatch", 0},
      {Outcome::kNotInstalled, "not-installed", 1},
      {Outcome::kBusy, "busy", 2},
      {Outcome::kFailed, "failed", 3},
      {static_cast<Outcome>(9), "failed", -1},
  };
  for (const auto& c : cases) {
    auto err = VerbError{.AppID = "saxel", .Verb = "status", .Outcome = c.outcome, .ExitCode = 3}.AsError();
    EXPECT_EQ(OutcomeText(c.outcome), c.text);
    // Trying all four also catches an error that carries a sentinel too many.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(errors::Is(err, sentinels[i]), i == c.matches) << c.text << " against " << sentinels[i].Message();
    }
  }
}

TEST(VerbError, TextAndCause) {
  auto plain = VerbError{.AppID = "corvinel", .Verb = "uninstall", .Outcome = Outcome::kBusy, .ExitCode = 13}.AsError();
  EXPECT_EQ(plain.Message(), "verbapp: corvinel uninstall: busy (exit 13)");
  auto timedOut = errors::Errorf("%w after %s", ErrTimedOut, "15s");
  auto caused = VerbError{.AppID = "saxel", .Verb = "status", .Outcome = Outcome::kFailed, .ExitCode = -1, .Err = timedOut}
                    .AsError();
  EXPECT_EQ(caused.Message(), "verbapp: saxel status: failed (exit -1): verbapp: the app verb timed out after 15s");
  EXPECT_TRUE(errors::Is(caused, ErrTimedOut));
  EXPECT_FALSE(errors::Is(caused, context::Canceled));
  // Wrapped once more, so that As has to search the chain for the record.
  const auto* record = errors::As<VerbError>(errors::Errorf("provider: %w", caused));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ExitCode, -1);
  EXPECT_EQ(record->Verb, "status");
}

}  // namespace
}  // namespace verbapp
