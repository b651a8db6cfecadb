/*
 * Runs mapElevateError over a table, one input error per row, and checks the outcome in up to four
 * ways: the very error, a sentinel still found along the chain, a sentinel that must have dropped
 * out of it, and the full text. The rows with joined errors match two branches at once, so they
 * fix the order in which the branches are tried: cancel, release changed, context error, not
 * installable, then install failure as the fallback.
 */
#include <optional>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "escalate/escalate.h"

namespace appinstall {
namespace {

TEST(MapElevateError, ClassifiesInTheTableOrder) {
  const errors::Error deadline = context::DeadlineExceeded;
  // Built once and used twice in its row, as input and as the value expected back. An error built
  // anew with the same text would not do for the identity check.
  const errors::Error canceledMidway = errors::Errorf("zevkoinstall: download Zevko package: %w", context::Canceled);
  // Carries the catalog sentinel in its chain through "%w", so the row can show that the mapping
  // drops it and keeps only its text.
  const errors::Error tampered =
      errors::Errorf("zevkoinstall: resolve latest Zevko package: %w: bad signature", hubupdate::ErrCatalogTampered);
  struct Case {
    const char* name;
    errors::Error in;
    std::optional<errors::Error> exactly;  // the very error given back
    errors::Error sentinel;
    std::optional<errors::Error> lost;     // a sentinel no longer found
    std::string message;
  };
  // In "cancel wins over a moved channel" the input holds both ErrReleaseChanged and
  // ErrUserCanceled. The cancel branch comes first and returns the bare ErrCanceled, so nothing of
  // the input shows in the message.
  const Case cases[] = {
      {"dispatcher cancel", errors::Errorf("prompt: %w", escalate::ErrUserCanceled), ErrCanceled, ErrCanceled,
       escalate::ErrUserCanceled, "appinstall: administrator authorization was canceled"},
      {"transaction cancel", zevkoinstall::ErrUserCanceled, ErrCanceled, ErrCanceled, zevkoinstall::ErrUserCanceled,
       "appinstall: administrator authorization was canceled"},
      {"cancel wins over a moved channel",
       errors::Join(zevkoinstall::ErrReleaseChanged, escalate::ErrUserCanceled), ErrCanceled, ErrCanceled,
       std::nullopt, "appinstall: administrator authorization was canceled"},
      {"transaction release changed", errors::Errorf("%w: resolved 2.0.0, pinned 1.0.0", zevkoinstall::ErrReleaseChanged),
       std::nullopt, ErrReleaseChanged, zevkoinstall::ErrReleaseChanged,
       "appinstall: the release changed since it was checked: zevkoinstall: the release channel changed since it "
       "was checked: resolved 2.0.0, pinned 1.0.0"},
      {"moved channel wins over a deadline", errors::Join(context::DeadlineExceeded, zevkoinstall::ErrReleaseChanged),
       std::nullopt, ErrReleaseChanged, context::DeadlineExceeded,
       "appinstall: the release changed since it was checked: context deadline exceeded\nzevkoinstall: the release "
       "channel changed since it was checked"},
      {"deadline unchanged", deadline, deadline, context::DeadlineExceeded, std::nullopt, "context deadline exceeded"},
      {"cancel of the context unchanged", canceledMidway, canceledMidway, context::Canceled, std::nullopt,
       "zevkoinstall: download Zevko package: context canceled"},
      {"context error wins over not installable", errors::Join(context::Canceled, escalate::ErrAppNotInstallable),
       std::nullopt, context::Canceled, ErrNotInstallable,
       "context canceled\nescalate: app is not installable"},
      {"not installable", errors::Errorf("%w: \"saxel\" differs from the compiled descriptor", escalate::ErrAppNotInstallable),
       std::nullopt, ErrNotInstallable, escalate::ErrAppNotInstallable,
       "appinstall: app is not installable: escalate: app is not installable: \"saxel\" differs from the compiled "
       "descriptor"},
      {"catalog failure inside the transaction", tampered, std::nullopt, ErrInstallFailed,
       hubupdate::ErrCatalogTampered,
       "appinstall: package installation failed: zevkoinstall: resolve latest Zevko package: hubupdate: the release "
       "catalog failed verification: bad signature"},
      {"anything else", errors::New("zevkoinstall: Zevko MSI identity or signature verification failed"),
       std::nullopt, ErrInstallFailed, std::nullopt,
       "appinstall: package installation failed: zevkoinstall: Zevko MSI identity or signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error out = mapElevateError(c.in);
    // Unset where the mapping makes a new error, and also for the joined context error, which is
    // built inside its row and has no second handle to compare with.
    if (c.exactly) {
      EXPECT_TRUE(out == *c.exactly);
    }
    EXPECT_TRUE(errors::Is(out, c.sentinel));
    if (c.lost) {
      // The text of a lost sentinel may still be in the message, since "%v" copies the words
      // without linking the cause.
      EXPECT_FALSE(errors::Is(out, *c.lost));
    }
    EXPECT_EQ(out.Message(), c.message);
  }
}

}  // namespace
}  // namespace appinstall
