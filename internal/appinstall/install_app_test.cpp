// InstallApp against a fake previewer and a fake Elevate: the order of its
// checks, its messages, and the pin compared before and after the install.
#include <optional>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "escalate/escalate.h"
#include "escalate/testing/lookup_seam.h"

namespace appinstall {
namespace {

// The form that ExpectedRelease::Validate accepts: the prefix and 64 lower-case hex digits. The
// same digest in upper case is refused in a row below.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// As well formed as kDigest, so a row that uses it gets past validation and fails in a comparison.
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');

// Gives the same stored answer on each call, be it a release or an error, and ignores the context.
class FakePreviewer final : public Previewer {
 public:
  explicit FakePreviewer(errors::Result<hubupdate::LatestRelease> answer) : answer_(std::move(answer)) {}
  errors::Result<hubupdate::LatestRelease> PreviewLatestPackage(const context::Context&) override { return answer_; }

 private:
  errors::Result<hubupdate::LatestRelease> answer_;
};

// What the fakes saw.
struct Seen {
  // Set as soon as the factory is entered, even if it then refuses. False therefore means that
  // InstallApp stopped in the checks before it.
  bool previewerMade = false;
  std::string previewerApp;
  std::string previewerChannel;
  // Stays empty until Elevate is called, which makes it the tests' evidence that no install was
  // started.
  std::optional<zevkoinstall::ExpectedRelease> elevatedPin;
  std::string elevatedApp;
};

// The defaults describe a run that succeeds: preview and install agree on 1.3.0 with kDigest. A
// test changes one part, so a failure can come only from that part or from the caller's arguments.
struct Fakes {
  errors::Result<hubupdate::LatestRelease> latest = hubupdate::LatestRelease{7, "1.3.0", kDigest, "", false};
  errors::Result<zevkoinstall::Result> installed = zevkoinstall::Result{7, "1.3.0", kDigest};
  // When set, the factory returns this error and no previewer is made.
  std::optional<errors::Error> factoryError;
};

// Replaces the preview's answer; the install would still succeed if InstallApp got that far.
Fakes Previewing(errors::Result<hubupdate::LatestRelease> latest) {
  Fakes f;
  f.latest = std::move(latest);
  return f;
}
// Replaces the outcome of Elevate, a result or an error, behind a preview that succeeds.
Fakes Installing(errors::Result<zevkoinstall::Result> installed) {
  Fakes f;
  f.installed = std::move(installed);
  return f;
}
Fakes FactoryFailing(errors::Error err) {
  Fakes f;
  f.factoryError = std::move(err);
  return f;
}

// The two functions keep a copy of the fakes, so a temporary may be passed, but they refer to the
// caller's Seen, which must outlive the service.
Service ServiceOver(const Fakes& fakes, Seen& seen) {
  Service service;
  service.NewPreviewer = [fakes, &seen](const appdescriptor::Descriptor& desc,
                                        const std::string& channel) -> errors::Result<std::shared_ptr<Previewer>> {
    seen.previewerMade = true;
    seen.previewerApp = desc.AppID;
    seen.previewerChannel = channel;
    // Checked after the recording above, so a refusing factory still counts as called.
    if (fakes.factoryError) return *fakes.factoryError;
    return std::make_shared<FakePreviewer>(fakes.latest);
  };
  service.Elevate = [fakes, &seen](const context::Context&, const appdescriptor::Descriptor& desc,
                                   const zevkoinstall::ExpectedRelease& pin) {
    seen.elevatedApp = desc.AppID;
    seen.elevatedPin = pin;
    return fakes.installed;
  };
  service.Channel = "production";
  return service;
}

// Returns a fresh copy each time, so a test can change fields without affecting another test.
appdescriptor::Descriptor Saxel() { return *appdescriptor::Lookup("saxel"); }

// Both rows must end in the same install. The second also leaves the channel setting empty, so
// "production" is accepted there through the default.
TEST(InstallApp, InstallsThePreviewedReleaseAtItsPin) {
  struct Case {
    const char* name;
    Release pin;
    std::string channelSetting;
  };
  for (const Case& c : {Case{"no pin", {}, "production"}, Case{"pin equal to the latest", {"1.3.0", kDigest}, ""}}) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Service service = ServiceOver({}, seen);
    service.Channel = c.channelSetting;
    auto result = service.InstallApp(context::Context::Background(), Saxel(), "production", c.pin);
    ASSERT_TRUE(result) << result.error().Message();
    // The 7 is the generation that the fake install reports; version and digest are those of the
    // previewed release.
    EXPECT_EQ(*result, (Result{"saxel", "1.3.0", kDigest, 7}));
    EXPECT_EQ(seen.previewerApp, "saxel");
    EXPECT_EQ(seen.previewerChannel, "production");
    ASSERT_TRUE(seen.elevatedPin);
    EXPECT_EQ(seen.elevatedApp, "saxel");
    // Elevate gets a full pin in both rows, also in the first, where the caller gave none: it is
    // made from the preview.
    EXPECT_EQ(seen.elevatedPin->Version, "1.3.0");
    EXPECT_EQ(seen.elevatedPin->Digest, kDigest);
  }
}

TEST(InstallApp, CallerErrorsFailBeforeAnythingIsFetched) {
  appdescriptor::Descriptor changed = Saxel();
  // The id stays valid, so the id lookup passes and the comparison with the compiled descriptor
  // has to catch the change.
  changed.DisplayName = "Saxel Pro";
  appdescriptor::Descriptor unknown = Saxel();
  // Well formed but not in the lookup, unlike the next one, whose form is already refused.
  unknown.AppID = "quillo";
  appdescriptor::Descriptor malformed = Saxel();
  malformed.AppID = "Saxel!";
  struct Case {
    const char* name;
    appdescriptor::Descriptor desc;
    std::string channel;
    std::string channelSetting;
    errors::Error sentinel;
    std::string message;
  };
  // The sentinel is the same for several checks, so the message tells them apart: "escalate:"
  // after the first part marks the lookup by id, "zevkoinstall:" the descriptor comparison. The
  // last row breaks both app and channel and must report the app.
  const Case cases[] = {
      {"another channel", Saxel(), "staging", "production", ErrChannelUnsupported,
       "appinstall: release channel is not supported for installation: \"staging\""},
      {"default channel is production", Saxel(), "beta", "", ErrChannelUnsupported,
       "appinstall: release channel is not supported for installation: \"beta\""},
      {"channel compared byte for byte", Saxel(), "Production", "production", ErrChannelUnsupported,
       "appinstall: release channel is not supported for installation: \"Production\""},
      {"channel with a trailing space", Saxel(), "production ", "production", ErrChannelUnsupported,
       "appinstall: release channel is not supported for installation: \"production \""},
      {"Zevko is not an app", *appdescriptor::Lookup("zevko"), "production", "production", ErrNotInstallable,
       "appinstall: app is not installable: escalate: app is not installable: \"zevko\" is not a verbs-v1 app"},
      {"unknown app", unknown, "production", "production", ErrNotInstallable,
       "appinstall: app is not installable: escalate: app is not installable: unknown app \"quillo\""},
      {"malformed app id", malformed, "production", "production", ErrNotInstallable,
       "appinstall: app is not installable: escalate: app is not installable: malformed app id"},
      {"descriptor differs from the compiled one", changed, "production", "production", ErrNotInstallable,
       "appinstall: app is not installable: zevkoinstall: app \"saxel\" is not a compiled app descriptor"},
      {"app checked before the channel", changed, "staging", "production", ErrNotInstallable,
       "appinstall: app is not installable: zevkoinstall: app \"saxel\" is not a compiled app descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The fakes would let the install succeed, so a refusal can only come from the arguments or
    // the channel setting.
    Service service = ServiceOver({}, seen);
    service.Channel = c.channelSetting;
    auto result = service.InstallApp(context::Context::Background(), c.desc, c.channel, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), c.sentinel));
    EXPECT_EQ(result.error().Message(), c.message);
    // Together with the empty pin below this shows that neither the catalog nor the installer was
    // reached.
    EXPECT_FALSE(seen.previewerMade);
    EXPECT_FALSE(seen.elevatedPin);
  }
}

// The two rows differ only in AllowBlocked, and the message moves from the blocked check to the
// descriptor comparison. That shows the setting reaches InstallableApp and lifts nothing but the
// block.
TEST(InstallApp, BlockedAppIsRefusedUnlessAllowed) {
  appdescriptor::Descriptor blocked = Saxel();
  blocked.AppID = "blocked-app";
  blocked.Blocked = true;
  // InstallableApp finds apps through this replaceable lookup. Without the replacement the made-up
  // id would be refused as unknown, before its block could matter. The previous lookup is
  // returned, to be put back at the end.
  const auto saved =
      escalate::testing::SetDescriptorLookup([blocked](std::string_view id) -> std::optional<appdescriptor::Descriptor> {
        // Only the made-up id is answered here; other ids still go to the normal lookup.
        if (id == blocked.AppID) return blocked;
        return appdescriptor::Lookup(id);
      });
  struct Case {
    bool allowBlocked;
    std::string message;
  };
  for (const Case& c : {
           Case{false, "appinstall: app is not installable: escalate: app is not installable: \"blocked-app\" is blocked"},
           // Allowed past the block, it is still no compiled app.
           Case{true, "appinstall: app is not installable: zevkoinstall: app \"blocked-app\" is not a compiled app "
                      "descriptor"},
       }) {
    SCOPED_TRACE(c.allowBlocked);
    Seen seen;
    Service service = ServiceOver({}, seen);
    service.AllowBlocked = c.allowBlocked;
    auto result = service.InstallApp(context::Context::Background(), blocked, "production", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), ErrNotInstallable));
    EXPECT_EQ(result.error().Message(), c.message);
    EXPECT_FALSE(seen.previewerMade);
  }
  escalate::testing::SetDescriptorLookup(saved);
}

TEST(InstallApp, IncompleteServiceIsRefused) {
  Seen seen;
  // Each pass takes away one of the two functions and leaves the other, so each half of the check
  // is tested alone. Calling an empty std::function would throw instead of returning an error.
  for (int missing = 0; missing < 2; ++missing) {
    Service service = ServiceOver({}, seen);
    if (missing == 0) service.NewPreviewer = nullptr;
    if (missing == 1) service.Elevate = nullptr;
    auto result = service.InstallApp(context::Context::Background(), Saxel(), "production", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "appinstall: installer dependencies are incomplete");
  }
}

// The rows fail at or after the creation of the previewer and before Elevate. They follow
// InstallApp's own order: factory, preview, version, hub, validation, pin.
TEST(InstallApp, PreviewFailuresInstallNothing) {
  // Held in a variable because the fake answers with it and the test then expects the same error
  // back, not one with an equal text.
  const errors::Error unreachable = errors::Errorf("%w: dial refused", hubupdate::ErrCatalogUnreachable);
  const errors::Error refusedChannel = errors::New("quorvantide: channel \"staging\" is not this build's app channel");
  struct Case {
    const char* name;
    // Left empty in the pin rows, where the default release is fine and the pin alone is wrong.
    Fakes fakes;
    Release pin;
    std::optional<errors::Error> identity;  // the very error, when unchanged
    errors::Error sentinel;
    std::string message;
  };
  // Traced for "digest only": the digest equals the latest one, but a filled digest already makes
  // it a pin, and the empty version differs from 1.3.0. The message therefore has nothing between
  // "checked" and the comma. In "same version, other digest" it names 1.3.0 twice, since digests
  // are not printed.
  const Case cases[] = {
      {"factory refuses", FactoryFailing(refusedChannel), {}, std::nullopt, refusedChannel,
       "appinstall: Saxel release channel: quorvantide: channel \"staging\" is not this build's app channel"},
      {"preview error unchanged", Previewing(unreachable), {}, unreachable, hubupdate::ErrCatalogUnreachable,
       unreachable.Message()},
      {"no version", Previewing(hubupdate::LatestRelease{7, "", kDigest, "", false}), {}, std::nullopt, hubupdate::ErrCatalogTampered,
       "hubupdate: the release catalog failed verification: resolved release has no version"},
      {"needs a newer hub", Previewing(hubupdate::LatestRelease{7, "1.3.0", kDigest, "9.0.0", true}), {}, std::nullopt, hubupdate::ErrHubTooOld,
       "hubupdate: Quorvantide is too old for this Zevko release: Saxel 1.3.0 requires Quorvantide 9.0.0"},
      {"newer hub checked before the pin", Previewing(hubupdate::LatestRelease{7, "1.3.0", kDigest, "9.0.0", true}), {"1.2.0", kDigest},
       std::nullopt, hubupdate::ErrHubTooOld,
       "hubupdate: Quorvantide is too old for this Zevko release: Saxel 1.3.0 requires Quorvantide 9.0.0"},
      {"not a release version", Previewing(hubupdate::LatestRelease{7, "v1.3", kDigest, "", false}), {}, std::nullopt,
       hubupdate::ErrCatalogTampered,
       "hubupdate: the release catalog failed verification: resolved release has no valid version and digest"},
      {"upper-case digest", Previewing(hubupdate::LatestRelease{7, "1.3.0", "sha256:" + std::string(64, 'A'), "", false}), {}, std::nullopt,
       hubupdate::ErrCatalogTampered,
       "hubupdate: the release catalog failed verification: resolved release has no valid version and digest"},
      {"older pin", {}, {"1.2.0", kOtherDigest}, std::nullopt, ErrReleaseChanged,
       "appinstall: the release changed since it was checked: checked 1.2.0, channel now resolves 1.3.0"},
      {"same version, other digest", {}, {"1.3.0", kOtherDigest}, std::nullopt, ErrReleaseChanged,
       "appinstall: the release changed since it was checked: checked 1.3.0, channel now resolves 1.3.0"},
      {"digest only", {}, {"", kDigest}, std::nullopt, ErrReleaseChanged,
       "appinstall: the release changed since it was checked: checked , channel now resolves 1.3.0"},
      {"version only", {}, {"1.3.0", ""}, std::nullopt, ErrReleaseChanged,
       "appinstall: the release changed since it was checked: checked 1.3.0, channel now resolves 1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto result = ServiceOver(c.fakes, seen).InstallApp(context::Context::Background(), Saxel(), "production", c.pin);
    ASSERT_FALSE(result);
    // Holds for the refusing factory too: InstallApp adds the app's name in front but wraps with
    // "%w", so the cause stays in the chain.
    EXPECT_TRUE(errors::Is(result.error(), c.sentinel));
    if (c.identity) {
      EXPECT_TRUE(result.error() == *c.identity);
    }
    EXPECT_EQ(result.error().Message(), c.message);
    // The previewer was asked for in these rows, so only the missing call of Elevate shows that
    // nothing was installed.
    EXPECT_FALSE(seen.elevatedPin);
  }
}

// The caller passes no pin here. The comparison is with the pin that InstallApp made from the
// preview, 1.3.0 with kDigest.
TEST(InstallApp, InstalledReleaseIsComparedWithThePin) {
  struct Case {
    const char* name;
    zevkoinstall::Result installed;
    // Unset means the install must succeed and the result field is compared; otherwise that field
    // is ignored.
    std::optional<std::string> failure;
    Result result;
  };
  // In the last row the empty version skips the comparison. The result then takes 1.3.0 and
  // kDigest from the pin, and only the generation 9 from the installer.
  const Case cases[] = {
      {"other version installed", {8, "1.4.0", kOtherDigest},
       "appinstall: the release changed since it was checked: pinned 1.3.0, installed 1.4.0", {}},
      {"other digest installed", {7, "1.3.0", kOtherDigest},
       "appinstall: the release changed since it was checked: pinned 1.3.0, installed 1.3.0", {}},
      {"no version reported", {9, "", ""}, std::nullopt, {"saxel", "1.3.0", kDigest, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto result = ServiceOver(Installing(c.installed), seen)
                      .InstallApp(context::Context::Background(), Saxel(), "production", {});
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(errors::Is(result.error(), ErrReleaseChanged));
      EXPECT_EQ(result.error().Message(), *c.failure);
    } else {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(*result, c.result);
    }
  }
}

TEST(InstallApp, ElevateFailuresAreMapped) {
  Seen seen;
  auto canceled = ServiceOver(Installing(escalate::ErrUserCanceled), seen)
                      .InstallApp(context::Context::Background(), Saxel(), "production", {});
  ASSERT_FALSE(canceled);
  // Compared with == because a cancel gives back the sentinel itself, with nothing wrapped around
  // it.
  EXPECT_TRUE(canceled.error() == ErrCanceled);

  const errors::Error moved =
      errors::Errorf("%w: resolved 1.4.0, pinned 1.3.0", zevkoinstall::ErrReleaseChanged);
  auto changed = ServiceOver(Installing(moved), seen)
                     .InstallApp(context::Context::Background(), Saxel(), "production", {});
  ASSERT_FALSE(changed);
  // The sentinel of this package comes first and the installer's text follows, so the two versions
  // stay readable.
  EXPECT_EQ(changed.error().Message(),
            "appinstall: the release changed since it was checked: zevkoinstall: the release channel changed since "
            "it was checked: resolved 1.4.0, pinned 1.3.0");
}

}  // namespace
}  // namespace appinstall
