/*
 * Tests the install checks and the hand-over to the installer functions. Lambdas stand in for the
 * installers and record what reaches them, so a test can tell a refusal made beforehand from an
 * error the installer itself returned. The InstallableApp test swaps in its own registry through
 * the process-wide lookup, while the Runner tests resolve against the compiled one. Each Runner
 * entry point tested here is also tried on a Runner with nothing wired.
 */
#include "escalate/escalate.h"

#include <gtest/gtest.h>

#include "escalate/testing/lookup_seam.h"

namespace escalate {
namespace {

// Puts a registry of its own in place of the compiled one for one test.
class ScopedRegistry {
 public:
  // The lookup holds the entries itself but counts through this, so the object must stay at its
  // address for as long as the lookup is in place. The first entry with a matching id wins.
  explicit ScopedRegistry(std::vector<appdescriptor::Descriptor> entries) {
    saved_ = escalate::testing::SetDescriptorLookup([entries = std::move(entries), this](std::string_view id) {
      ++lookups;
      for (const auto& d : entries) {
        if (d.AppID == id) return std::optional(d);
      }
      return std::optional<appdescriptor::Descriptor>();
    });
  }
  // Puts the previous lookup back even when an ASSERT leaves the test early, so later tests see
  // the compiled registry again.
  ~ScopedRegistry() { escalate::testing::SetDescriptorLookup(std::move(saved_)); }
  int lookups = 0;

 private:
  DescriptorLookup saved_;
};

// Dereferences without a check, so the id must be in the registry that is in place at the call.
appdescriptor::Descriptor Compiled(std::string_view id) { return *appdescriptor::Lookup(id); }

// A form that passes validation: three version numbers, and a sha256 digest of 64 lower-case hex
// digits.
const zevkoinstall::ExpectedRelease kPin{"1.2.3", "sha256:" + std::string(64, 'b')};

TEST(InstallableApp, AdmitsOnlyCompiledVerbsAppsOfAWellFormedId) {
  // A renamed copy of an admitted app, so that only the Blocked flag can decide its two cases.
  appdescriptor::Descriptor blocked = Compiled("saxel");
  blocked.AppID = "blocked-app";
  blocked.Blocked = true;
  appdescriptor::Descriptor daemon = Compiled("zevko");
  ScopedRegistry registry({Compiled("saxel"), Compiled("corvinel"), blocked, daemon});
  struct Case {
    std::string id;
    bool allowBlocked;
    std::string error;  // empty: admitted
    // Whether the id is well formed enough to reach the lookup; a malformed one must be refused
    // without it.
    bool looksUp;
  };
  // Both length limits are tried from each side: "ab" is malformed while "abc" gets as far as
  // unknown, and 32 letters pass the pattern while 33 do not. The trailing newline shows that the
  // whole id must match, and the explicit length of 6 keeps the embedded NUL and what follows it
  // in the string.
  const std::vector<Case> cases = {
      {"saxel", false, "", true},
      {"corvinel", false, "", true},
      {"blocked-app", true, "", true},
      {"blocked-app", false, "escalate: app is not installable: \"blocked-app\" is blocked", true},
      {"zevko", false, "escalate: app is not installable: \"zevko\" is not a verbs-v1 app", true},
      {"unknown-app", false, "escalate: app is not installable: unknown app \"unknown-app\"", true},
      {"Saxel", false, "escalate: app is not installable: malformed app id", false},
      {"ab", false, "escalate: app is not installable: malformed app id", false},
      {"abc", false, "escalate: app is not installable: unknown app \"abc\"", true},
      {std::string(32, 'a'), false, "escalate: app is not installable: unknown app \"" + std::string(32, 'a') + "\"", true},
      {std::string(33, 'a'), false, "escalate: app is not installable: malformed app id", false},
      {"saxel-", false, "escalate: app is not installable: malformed app id", false},
      {"1saxel", false, "escalate: app is not installable: malformed app id", false},
      {"sax_el", false, "escalate: app is not installable: malformed app id", false},
      {"saxel\n", false, "escalate: app is not installable: malformed app id", false},
      {std::string("sax\0el", 6), false, "escalate: app is not installable: malformed app id", false},
      {"", false, "escalate: app is not installable: malformed app id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Reset for each case, since the registry and its counter are shared by the whole loop.
    registry.lookups = 0;
    auto desc = InstallableApp(c.id, c.allowBlocked);
    EXPECT_EQ(registry.lookups > 0, c.looksUp);
    if (c.error.empty()) {
      ASSERT_TRUE(desc) << desc.error().Message();
      EXPECT_EQ(desc->AppID, c.id);
      continue;
    }
    ASSERT_FALSE(desc);
    EXPECT_EQ(desc.error().Message(), c.error);
    EXPECT_TRUE(errors::Is(desc.error(), ErrAppNotInstallable));
  }
}

// Each case spoils one thing and leaves the rest valid, so the expected error names the check that
// stopped it. The first three fail on the app with a good pin; the last two pass the app check and
// fail on the pin, whose error does not wrap ErrAppNotInstallable.
TEST(RunnerInstallApp, RefusesBeforeTheInstallerIsCalled) {
  appdescriptor::Descriptor extraStatus = Compiled("saxel");
  // Makes the list one longer whether or not the compiled one is empty, so the descriptor differs
  // in either case.
  extraStatus.StatusExtras.push_back(extraStatus.StatusExtras.empty() ? appdescriptor::StatusExtra{}
                                                                       : extraStatus.StatusExtras.front());
  appdescriptor::Descriptor otherEntry = Compiled("saxel");
  otherEntry.Windows.LaunchArgv.push_back("--extra");
  struct Case {
    const char* name;
    appdescriptor::Descriptor desc;
    zevkoinstall::ExpectedRelease pin;
    std::string error;
    bool notInstallable;
  };
  const std::vector<Case> cases = {
      {"one more status extra", extraStatus, kPin,
       "escalate: app is not installable: \"saxel\" differs from the compiled descriptor", true},
      {"nested field differs", otherEntry, kPin,
       "escalate: app is not installable: \"saxel\" differs from the compiled descriptor", true},
      {"zevko is no verbs app", Compiled("zevko"), kPin,
       "escalate: app is not installable: \"zevko\" is not a verbs-v1 app", true},
      {"pin of two numbers", Compiled("saxel"), {"1.2", kPin.Digest},
       "zevkoinstall: pinned version \"1.2\" is not a release version", false},
      {"pin digest upper case", Compiled("saxel"), {"1.2.3", "sha256:" + std::string(64, 'B')},
       "zevkoinstall: pinned digest is not a sha256 digest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Runner runner;
    // Would succeed if called, so a missing check shows up both as a result and as a count above
    // 0.
    runner.InstallVerbApp = [&](auto&&...) -> errors::Result<zevkoinstall::Result> {
      ++calls;
      return zevkoinstall::Result{};
    };
    auto result = runner.InstallApp(context::Context::Background(), c.desc, c.pin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(errors::Is(result.error(), ErrAppNotInstallable), c.notInstallable);
    EXPECT_EQ(calls, 0);
  }
}

// Runs the wired installer once with success and once with failure, and expects its result or
// error back as it was given.
TEST(RunnerInstallApp, HandsTheCheckedAppToTheInstallerUnchanged) {
  const errors::Error changed = errors::Errorf("%w: resolved 1.3.0, pinned 1.2.3", zevkoinstall::ErrReleaseChanged);
  for (bool fails : {false, true}) {
    Runner runner;
    std::optional<appdescriptor::Descriptor> got;
    // The return type is spelled out because the two returns differ in type: an error and a
    // Result.
    runner.InstallVerbApp = [&](const context::Context&, const appdescriptor::Descriptor& d,
                                const zevkoinstall::ExpectedRelease& pin) -> errors::Result<zevkoinstall::Result> {
      got = d;
      EXPECT_EQ(pin, kPin);
      if (fails) return changed;
      return zevkoinstall::Result{3, "1.2.3", kPin.Digest};
    };
    auto result = runner.InstallApp(context::Context::Background(), Compiled("corvinel"), kPin);
    // An optional that is still empty is unequal to any descriptor, so this also proves that the
    // installer was called.
    EXPECT_EQ(got, Compiled("corvinel"));
    if (fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), changed);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, (zevkoinstall::Result{3, "1.2.3", kPin.Digest}));
    }
  }
  // App and pin are both valid here, so the call gets past the checks and fails only for want of
  // an installer.
  Runner unwired;
  auto result = unwired.InstallApp(context::Context::Background(), Compiled("saxel"), kPin);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrPrivilegedPathUnavailable);
}

TEST(RunnerInstall, PassesTheZevkoInstallersAnswerThrough) {
  Runner runner;
  std::vector<bool> hadCallback;
  runner.InstallZevko = [&](const context::Context&, const ProgressCallback& progress) {
    // Install passes nullptr, which becomes an empty std::function and reads as false; calling it
    // would throw, hence the test before the event is sent.
    hadCallback.push_back(static_cast<bool>(progress));
    if (progress) progress(zevkoinstall::ProgressEvent{1, "release_download", "running", false, ""});
    return ExitResult{-1, ErrUserCanceled};
  };
  std::vector<zevkoinstall::ProgressEvent> events;
  auto plain = runner.Install(context::Context::Background(), "/opt/quorvantide/quorvantide");
  auto withProgress = runner.InstallWithProgress(context::Context::Background(), "/opt/quorvantide/quorvantide",
                                                 [&](const zevkoinstall::ProgressEvent& e) { events.push_back(e); });
  EXPECT_EQ(hadCallback, (std::vector<bool>{false, true}));
  // The error comes back the same with and without a callback, and -1 is the code the installer
  // chose.
  for (const ExitResult& r : {plain, withProgress}) {
    EXPECT_EQ(r.code, -1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, ErrUserCanceled);
  }
  // Two installs ran but only the one with a callback could publish, so there is one event.
  EXPECT_EQ(events.size(), 1u);

  Runner unwired;
  auto result = unwired.Install(context::Context::Background(), "/x");
  EXPECT_EQ(result.code, -1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrPrivilegedPathUnavailable);
}

// Sends one good pin and two bad ones through the same wired installer, which records each pin it
// receives.
TEST(RunnerInstallPinned, HandsOnlyAWellFormedPinToTheInstaller) {
  Runner runner;
  std::vector<zevkoinstall::ExpectedRelease> pins;
  runner.InstallZevkoPinned = [&](const context::Context&, const zevkoinstall::ExpectedRelease& pin,
                                  const ProgressCallback&) {
    pins.push_back(pin);
    return ExitResult{};
  };
  const zevkoinstall::ExpectedRelease pin{"1.1.0", "sha256:" + std::string(64, 'e')};
  EXPECT_EQ(runner.InstallPinnedWithProgress(context::Context::Background(), "/x", pin, nullptr).code, 0);
  // The first has an empty version with a good digest, the second a good version with a digest
  // that is too short and in upper case.
  for (const zevkoinstall::ExpectedRelease& bad :
       {zevkoinstall::ExpectedRelease{"", pin.Digest}, zevkoinstall::ExpectedRelease{"1.1.0", "sha256:EE"}}) {
    auto refused = runner.InstallPinnedWithProgress(context::Context::Background(), "/x", bad, nullptr);
    EXPECT_EQ(refused.code, -1);
    EXPECT_TRUE(refused.error);
  }
  // Exactly one entry: the good pin arrived unchanged and neither refused pin got through.
  EXPECT_EQ(pins, (std::vector<zevkoinstall::ExpectedRelease>{pin}));

  // The pin is valid, so the error comes from the empty installer function and not from
  // validation.
  Runner unwired;
  auto result = unwired.InstallPinnedWithProgress(context::Context::Background(), "/x", pin, nullptr);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrPrivilegedPathUnavailable);
}

}  // namespace
}  // namespace escalate
