/*
 * Drives the updater through function stubs, so no real install or account lookup is needed. A
 * table of rows fixes the order of the checks and the error each failure turns into, and further
 * tests cover empty function slots, progress mapping and the account rule. The last test goes
 * through the factory instead, to show that the pin reaches the runner's hook unchanged.
 */
#include "install/zevko_updater.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

using Account = nodehealth::ZevkoAccountState;

// The digest is the prefix and 64 hex digits, the length of a SHA-256. The factory test needs this
// shape, since a malformed pin is turned away before the hook.
const hubupdate::UpdateTarget kTarget{.Version = "1.1.0", .Digest = "sha256:" + std::string(64, 'c')};

// An updater whose three functions answer as a row says.
struct Case {
  const char* name{};
  bool authorized = true;
  // The successful path is also the value that the installer stub is expected to receive.
  errors::Result<std::string> path = std::string("/opt/quorvantide/bin/quorvantide");
  escalate::ExitResult install{};
  std::string want{};  // empty: success
  const errors::Error* is = nullptr;  // the sentinel the failure must be
  bool reachesInstall = true;
};

TEST(PrivilegedZevkoPackageUpdater, AnswersByTheFirstStepThatFails) {
  // Each row overrides just what it tests. The first one keeps the defaults and succeeds, because
  // a default ExitResult counts as success. The sentinel rows wrap their error with %w, so Install
  // has to search the chain; comparing the outer error alone would not match.
  const std::vector<Case> rows = {
      {.name = "installed"},
      {.name = "account is not Zevko's", .authorized = false,
       .want = "quorvantide: Zevko update is unavailable for this account", .reachesInstall = false},
      {.name = "no running program", .path = std::unexpected(errors::New("readlink")),
       .want = "quorvantide: running Quorvantide app is unavailable", .reachesInstall = false},
      {.name = "empty program path", .path = std::string(),
       .want = "quorvantide: running Quorvantide app is unavailable", .reachesInstall = false},
      {.name = "prompt dismissed", .install = {-1, errors::Errorf("install: %w", escalate::ErrUserCanceled)},
       .want = "hubupdate: administrator authorization was canceled", .is = &hubupdate::ErrAuthorizationCanceled},
      {.name = "out of time", .install = {-1, errors::Errorf("download: %w", context::DeadlineExceeded)},
       .want = "hubupdate: update transaction timed out", .is = &hubupdate::ErrApplyTimedOut},
      {.name = "other release resolved",
       .install = {-1, errors::Errorf("%w: resolved 1.2.0, pinned 1.1.0", zevkoinstall::ErrReleaseChanged)},
       .want = "hubupdate: offered release changed before it was installed", .is = &hubupdate::ErrReleaseChanged},
      {.name = "nonzero exit without error", .install = {3, std::nullopt},
       .want = "quorvantide: privileged Zevko package update failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so the calls recorded for one row do not count for the next.
    std::vector<zevkoinstall::ExpectedRelease> pins;
    std::vector<std::string> paths;
    privilegedZevkoPackageUpdater updater;
    updater.authorize = [&](const context::Context&) -> errors::Result<void> {
      // Differs on purpose from the wanted message, which shows that Install answers with its own
      // text and drops the cause.
      if (!row.authorized) return errors::New("account probe: different");
      return errors::Ok();
    };
    updater.runningAppPath = [&] { return row.path; };
    updater.installWithProgress = [&](const context::Context&, const std::string& path,
                                      const zevkoinstall::ExpectedRelease& pin, const escalate::ProgressCallback&) {
      paths.push_back(path);
      pins.push_back(pin);
      return row.install;
    };
    auto result = updater.Install(context::Context::Background(), kTarget, nullptr);
    if (row.want.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), row.want);
      // The message alone could be matched by a look-alike error, so the sentinel rows also
      // compare the error itself.
      if (row.is != nullptr) {
        EXPECT_EQ(result.error(), *row.is);
      }
      // Causes stay out of the chain: the service classifies only by its own sentinels.
      EXPECT_FALSE(errors::Is(result.error(), zevkoinstall::ErrReleaseChanged));
      EXPECT_FALSE(errors::Is(result.error(), escalate::ErrUserCanceled));
    }
    // Exactly one recorded call is expected, carrying the target's version and digest and the path
    // as given. Rows stopped by an earlier check must record none.
    if (row.reachesInstall) {
      EXPECT_EQ(pins, (std::vector<zevkoinstall::ExpectedRelease>{{.Version = "1.1.0", .Digest = kTarget.Digest}}));
      EXPECT_EQ(paths, (std::vector<std::string>{"/opt/quorvantide/bin/quorvantide"}));
    } else {
      EXPECT_TRUE(pins.empty());
    }
  }
}

TEST(PrivilegedZevkoPackageUpdater, UnavailableWithoutAnyOfItsFunctions) {
  // The index names the slot left empty: with 1, authorize and installWithProgress are set and
  // runningAppPath is not. The answer must be the same for each of the three, before any set
  // function matters.
  for (int missing = 0; missing < 3; ++missing) {
    privilegedZevkoPackageUpdater updater;
    if (missing != 0) updater.authorize = [](const context::Context&) { return errors::Ok(); };
    if (missing != 1) updater.runningAppPath = [] { return errors::Result<std::string>("/x"); };
    if (missing != 2) {
      updater.installWithProgress = [](const context::Context&, const std::string&,
                                       const zevkoinstall::ExpectedRelease&, const escalate::ProgressCallback&) {
        return escalate::ExitResult{};
      };
    }
    auto result = updater.Install(context::Context::Background(), kTarget, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "quorvantide: privileged Zevko package updater is unavailable");
  }
}

TEST(PrivilegedZevkoPackageUpdater, ReportsEveryEventsPhaseWhateverItsStatus) {
  privilegedZevkoPackageUpdater updater;
  updater.authorize = [](const context::Context&) { return errors::Ok(); };
  updater.runningAppPath = [] { return errors::Result<std::string>("/x"); };
  // The stub reports its events before it returns, so the list of seen reports is complete once
  // Install is back.
  updater.installWithProgress = [](const context::Context&, const std::string&, const zevkoinstall::ExpectedRelease&,
                                   const escalate::ProgressCallback& report) {
    report({1, "release_download", "running", false, ""});
    report({2, "package_verification", "failed", false, ""});
    // A phase the updater does not know, with the changed flag set: it must arrive as an empty
    // phase with true and not be dropped.
    report({3, "something_else", "running", true, ""});
    report({4, "application_installation", "completed", true, ""});
    return escalate::ExitResult{};
  };
  std::vector<std::pair<std::string, bool>> seen;
  ASSERT_TRUE(updater.Install(context::Context::Background(), kTarget,
                              [&](const hubupdate::PackageProgress& p) { seen.emplace_back(p.Phase, p.SoftwareChanged); }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"download", false}, {"verification", false}, {"", true}, {"installation", true}}));
  // Without a callback the events go nowhere.
  EXPECT_TRUE(updater.Install(context::Context::Background(), kTarget, nullptr));
}

TEST(AuthorizeZevkoMutation, OnlyAMatchingAccountMayChangeZevko) {
  // Covers the other account states beside the matching one, and last a probe that fails and so
  // yields no state at all.
  const std::vector<std::pair<errors::Result<Account>, bool>> rows = {
      {Account::kMatching, true},
      {Account::kDifferent, false},
      {Account::kUnbound, false},
      {Account::kUnknown, false},
      {std::unexpected(errors::New("lookup failed")), false},
  };
  for (const auto& [probed, allowed] : rows) {
    // Passing a probe in keeps the rule apart from the real account lookup, whose answer depends
    // on the machine.
    auto result = authorizeZevkoMutationWith([&](const context::Context&) { return probed; },
                                             context::Context::Background());
    EXPECT_EQ(result.has_value(), allowed);
    if (!result) {
      EXPECT_EQ(result.error().Message(), "quorvantide: Zevko update is unavailable for this account");
    }
  }
}

TEST(NewPrivilegedZevkoPackageUpdater, HandsThePinToTheDispatcher) {
  std::vector<zevkoinstall::ExpectedRelease> pins;
  escalate::Runner runner;
  // The hook has to be set before the factory call below, since the runner is passed by value and
  // later changes to this one would not reach the updater.
  runner.InstallZevkoPinned = [&](const context::Context&, const zevkoinstall::ExpectedRelease& pin,
                                  const escalate::ProgressCallback&) {
    pins.push_back(pin);
    return escalate::ExitResult{};
  };
  auto updater = newPrivilegedZevkoPackageUpdater(runner, [] { return errors::Result<std::string>("/x"); });
  // Replaces the factory's real account check, which would make the result depend on the machine
  // that runs the test.
  updater.authorize = [](const context::Context&) { return errors::Ok(); };
  ASSERT_TRUE(updater.Install(context::Context::Background(), kTarget, nullptr));
  EXPECT_EQ(pins, (std::vector<zevkoinstall::ExpectedRelease>{{.Version = "1.1.0", .Digest = kTarget.Digest}}));
  // A pin that is no release never reaches the installer.
  EXPECT_FALSE(updater.Install(context::Context::Background(), {.Version = "1.1", .Digest = "sha256:zz"}, nullptr));
  // Still the one pin of the first install, so the malformed one was turned away before the hook
  // was called.
  EXPECT_EQ(pins.size(), 1u);
}

}  // namespace
}  // namespace gui
