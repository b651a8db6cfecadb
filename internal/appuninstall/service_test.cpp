// The removal service: what is checked before the remover is asked, and
// what the caller learns of the remover's and the verification's failures.
#include <gtest/gtest.h>

#include "appuninstall/removal.h"
#include "escalate/escalate.h"
#include "platform/testing/tempdir.h"

namespace appuninstall {
namespace {

// Runs Service through its public methods with callbacks that write to a shared log, so a test can
// compare both the error and the exact order of calls. The fixture's Make builds the service, and
// its callbacks read the optional results when they are called, so a test may set a result before
// or after Make. A test that compares the log after a second run clears it in between. Descriptors
// from Lookup pass the comparison in check unless a test alters them.
appdescriptor::Descriptor CompiledForService(std::string_view id) { return *appdescriptor::Lookup(id); }

// A service whose collaborators note each call, with results a test sets.
class Recorded : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, not the Service, so services from several Make calls share
  // one log and one set of results, and a callback copied out of a service works as long as the
  // fixture lives.
  Service Make() {
    return Service{
        .Remove = [this](const context::Context&, const appdescriptor::Descriptor& desc, const Request&,
                         const std::vector<std::string>& args) -> errors::Result<void> {
          // The app id shows twice for a plain removal, "remove saxel saxel": once from the
          // descriptor and once as the first helper argument.
          std::string line = "remove " + desc.AppID;
          for (const auto& a : args) line += " " + a;
          calls_.push_back(line);
          // The call is logged before the result is looked at, so a failing remover still leaves
          // its line.
          if (removeResult_) return *removeResult_;
          return errors::Ok();
        },
        .Verify = [this](const context::Context&, const appdescriptor::Descriptor& desc,
                         const Request&) -> errors::Result<void> {
          calls_.push_back("verify " + desc.AppID);
          if (verifyResult_) return *verifyResult_;
          return errors::Ok();
        },
        .PurgePaths = [this](const appdescriptor::Descriptor& desc) -> errors::Result<std::vector<std::string>> {
          calls_.push_back("purge paths " + desc.AppID);
          if (purgeResult_) return *purgeResult_;
          // Only saxel gets a data folder here; for another app a purge receives an empty list,
          // not an error.
          if (desc.AppID != "saxel") return std::vector<std::string>{};
          return std::vector<std::string>{(dir_ / "pd/Ostrevale/Saxel").string()};
        },
        .Precheck = [this](const context::Context&, const appdescriptor::Descriptor& desc,
                           const Request&) -> errors::Result<void> {
          calls_.push_back("precheck " + desc.AppID);
          if (precheckResult_) return *precheckResult_;
          return errors::Ok();
        },
        .AllowBlocked = false,
    };
  }
  // A protected location that exists and lies apart from the data.
  std::string Backups() {
    std::filesystem::create_directories(dir_ / "backups");
    return (dir_ / "backups").string();
  }

  platform::testing::TempDir dir_;
  std::vector<std::string> calls_;
  // Unset means success; a set error is returned at every call until the test replaces it.
  std::optional<errors::Error> removeResult_, verifyResult_, precheckResult_;
  std::optional<errors::Error> purgeResult_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(Recorded, ARemovalIsCheckedRemovedAndVerified) {
  auto done = Make().UninstallApp(ctx_, CompiledForService("saxel"), {});
  ASSERT_TRUE(done) << done.error().Message();
  // Without Purge, check skips the purge branch, so the log has no "purge paths" line.
  EXPECT_EQ(calls_, (std::vector<std::string>{"precheck saxel", "remove saxel saxel", "verify saxel"}));
}

TEST_F(Recorded, APurgeIsCheckedAgainstTheProtectedLocations) {
  auto backups = Backups();
  auto done = Make().UninstallApp(ctx_, CompiledForService("saxel"), {.Purge = true, .Protected = {backups}});
  ASSERT_TRUE(done) << done.error().Message();
  std::string hex;
  // The location reaches the helper as two lower-case digits per byte, so "/" becomes 2f. The
  // unsigned loop variable keeps bytes from 0x80 up from turning negative in the cast to int.
  for (unsigned char c : backups) hex += errors::Sprintf("%02x", static_cast<int>(c));
  EXPECT_EQ(calls_, (std::vector<std::string>{"purge paths saxel", "precheck saxel", "remove saxel saxel purge " + hex,
                                              "verify saxel"}));
}

TEST_F(Recorded, RefusalsComeBeforeAnythingRuns) {
  auto renamed = CompiledForService("saxel");
  renamed.DisplayName = "Saxel Pro";
  auto lessPurge = CompiledForService("saxel");
  // Even a descriptor that asks for less than the compiled one is refused: check wants equality,
  // not a subset.
  lessPurge.Windows.PurgePathsElevated.clear();
  auto blocked = CompiledForService("saxel");
  // The compiled descriptor is looked up by id, so a flag set on the caller's copy shows up as a
  // difference, not as a blocked app.
  blocked.Blocked = true;
  struct Case {
    const char* name;
    appdescriptor::Descriptor desc;
    Request request;
    std::string message;
    const errors::Error* sentinel;
  };
  // The zevko descriptor is unaltered; InstallableApp refuses it ahead of the comparison. The
  // purge row stops in HelperArgs, which wants one location for saxel and gets none, so not even
  // PurgePaths is called.
  const Case cases[] = {
      {"display name changed", renamed, {}, "appuninstall: app is not removable: \"saxel\" differs from the compiled "
                                            "descriptor",
       &ErrNotRemovable},
      {"purge paths changed", lessPurge, {}, "appuninstall: app is not removable: \"saxel\" differs from the "
                                             "compiled descriptor",
       &ErrNotRemovable},
      {"blocked", blocked, {}, "appuninstall: app is not removable: \"saxel\" differs from the compiled descriptor",
       &ErrNotRemovable},
      {"zevko", CompiledForService("zevko"), {}, "appuninstall: app is not removable: escalate: app is not installable: "
                                       "\"zevko\" is not a verbs-v1 app",
       &ErrNotRemovable},
      {"purge without its location", CompiledForService("saxel"), {.Purge = true, .Protected = {}},
       "escalate: purge refused: a data folder overlaps a protected location: expected 1 protected locations, got 0",
       &ErrPurgeProtected},
  };
  for (const auto& c : cases) {
    calls_.clear();
    // The first pass runs UninstallApp, the second Preflight; both share check and must refuse
    // alike. The log is not cleared between them, so the expectation after this loop covers both.
    for (int preflight = 0; preflight < 2; ++preflight) {
      auto result = preflight ? Make().Preflight(ctx_, c.desc, c.request) : Make().UninstallApp(ctx_, c.desc, c.request);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().Message(), c.message) << c.name;
      EXPECT_TRUE(errors::Is(result.error(), *c.sentinel)) << c.name;
    }
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty log.
    EXPECT_TRUE(calls_.empty()) << c.name << ": " << calls_.front();
  }
}

TEST_F(Recorded, APurgeOverAProtectedLocationIsRefusedBeforeTheRemoval) {
  std::filesystem::create_directories(dir_ / "pd/Ostrevale/Saxel/backups");
  // This folder lies below the one that Make's callback gives as saxel's purge path, so a purge
  // would take it along.
  auto inside = (dir_ / "pd/Ostrevale/Saxel/backups").string();
  auto refused = Make().UninstallApp(ctx_, CompiledForService("saxel"), {.Purge = true, .Protected = {inside}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrPurgeProtected)) << refused.error().Message();
  // The refusal comes from CheckPurgeAllowed: the paths were asked for, but neither the precheck
  // nor the remover ran.
  EXPECT_EQ(calls_, std::vector<std::string>{"purge paths saxel"});

  calls_.clear();
  purgeResult_ = errors::New("ProgramData unreadable");
  // One location is given, so HelperArgs is satisfied and the failure is that of PurgePaths. It is
  // reported as a failed removal, not as a refused purge.
  auto noPaths = Make().Preflight(ctx_, CompiledForService("saxel"), {.Purge = true, .Protected = {Backups()}});
  ASSERT_FALSE(noPaths);
  EXPECT_EQ(noPaths.error().Message(), "appuninstall: package removal failed: ProgramData unreadable");
  EXPECT_TRUE(errors::Is(noPaths.error(), ErrRemoveFailed));
}

TEST_F(Recorded, ThePrecheckDecidesAndIsRequired) {
  precheckResult_ = errors::Errorf("%w: unsafe", ErrUnsafePath);
  auto refused = Make().UninstallApp(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(refused);
  // The precheck's error is compared whole, since check passes it on without a wrapper.
  EXPECT_EQ(refused.error(), *precheckResult_);
  EXPECT_EQ(calls_, std::vector<std::string>{"precheck corvinel"});

  auto service = Make();
  service.Precheck = nullptr;
  auto none = service.Preflight(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "appuninstall: the removal checks are unavailable");

  // A new service is needed because the last one has lost its Precheck. precheckResult_ is still
  // set, so the message below also shows that a missing Verify is noticed before check runs.
  service = Make();
  service.Verify = nullptr;
  auto incomplete = service.UninstallApp(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "appuninstall: remover dependencies are incomplete");
}

TEST_F(Recorded, TheRemoversFailureIsMappedAndStopsTheVerification) {
  struct Case {
    const char* name;
    errors::Error err;
    std::string message;
    const errors::Error* sentinel;
  };
  // Three outcomes are covered: both cancellations gain the ErrCanceled prefix, errors the caller
  // can already tell apart keep their message unchanged, and an unknown one such as "disk on fire"
  // gains the ErrRemoveFailed prefix.
  const Case cases[] = {
      {"canceled", ErrCanceled, "appuninstall: administrator authorization was canceled: appuninstall: "
                                "administrator authorization was canceled",
       &ErrCanceled},
      {"canceled by escalate", escalate::ErrUserCanceled,
       "appuninstall: administrator authorization was canceled: escalate: administrator authorization was canceled",
       &ErrCanceled},
      {"purge refused", errors::Errorf("%w: Saxel", ErrPurgeProtected),
       "escalate: purge refused: a data folder overlaps a protected location: Saxel", &ErrPurgeProtected},
      {"failed", errors::Errorf("%w: msiexec /x exited 1603", ErrRemoveFailed),
       "appuninstall: package removal failed: msiexec /x exited 1603", &ErrRemoveFailed},
      {"context canceled", context::Canceled, "context canceled", &context::Canceled},
      {"deadline", context::DeadlineExceeded, "context deadline exceeded", &context::DeadlineExceeded},
      {"anything else", errors::New("disk on fire"), "appuninstall: package removal failed: disk on fire",
       &ErrRemoveFailed},
  };
  for (const auto& c : cases) {
    calls_.clear();
    removeResult_ = c.err;
    auto result = Make().UninstallApp(ctx_, CompiledForService("corvinel"), {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(result.error(), *c.sentinel)) << c.name;
    // No "verify corvinel" line may follow: after a failed removal the verification is skipped.
    EXPECT_EQ(calls_, (std::vector<std::string>{"precheck corvinel", "remove corvinel corvinel"})) << c.name;
  }
}

TEST_F(Recorded, AFailedVerificationSaysTheAppIsStillPresent) {
  verifyResult_ = errors::Errorf("%w: /opt/Ostrevale/Corvinel/Corvinel.exe", ErrStillPresent);
  auto present = Make().UninstallApp(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(present);
  // An error that already is ErrStillPresent comes back as it was, without a second prefix.
  EXPECT_EQ(present.error(), *verifyResult_);

  // This error does not carry ErrStillPresent, so UninstallApp has to add it and keep the reason
  // as text.
  verifyResult_ = errors::New("appuninstall: inspect /opt: permission denied");
  auto unreadable = Make().UninstallApp(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "appuninstall: the app is still present after removal: appuninstall: inspect /opt: permission denied");
  EXPECT_TRUE(errors::Is(unreadable.error(), ErrStillPresent));
}

TEST_F(Recorded, WithoutARemoverOnlyTheChecksRun) {
  // The precheck is taken from a temporary service but logs to the fixture, so it outlasts that
  // service.
  auto service = ServiceWithoutRemover(errors::New("appuninstall: the Quorvantide executable is unavailable"),
                                       Make().Precheck);
  EXPECT_TRUE(service.Preflight(ctx_, CompiledForService("corvinel"), {}));
  auto removed = service.UninstallApp(ctx_, CompiledForService("corvinel"), {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(),
            "appuninstall: package removal failed: appuninstall: the Quorvantide executable is unavailable");
  EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed));
}

}  // namespace
}  // namespace appuninstall
