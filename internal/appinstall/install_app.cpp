/*
 * Installs the release that a channel offers now: a previewer resolves it, and Elevate receives
 * its version and digest as the pin. Checks that need no catalog come first, so a wrong app or
 * channel costs no fetch. The resolved release is then validated and compared with the caller's
 * pin before anything is elevated, and what was installed is compared with it afterwards.
 */
#include "appinstall/appinstall.h"
#include "escalate/escalate.h"
#include "zevkoinstall/verification.h"

namespace appinstall {

namespace {

constexpr std::string_view kDefaultChannel = "production";

}  // namespace

errors::Result<Result> Service::InstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                           const std::string& channel, const Release& pin) const {
  if (!NewPreviewer || !Elevate) return errors::New("appinstall: installer dependencies are incomplete");
  auto compiled = escalate::InstallableApp(desc.AppID, AllowBlocked);
  if (!compiled) return errors::Errorf("%w: %v", ErrNotInstallable, compiled.error());
  // InstallableApp is given the id alone, so a descriptor with a known id but another DisplayName
  // passes it and is stopped here.
  if (auto identity = zevkoinstall::PackageIdentityFor(desc); !identity) {
    return errors::Errorf("%w: %v", ErrNotInstallable, identity.error());
  }
  const std::string_view allowed = Channel.empty() ? kDefaultChannel : std::string_view(Channel);
  if (channel != allowed) return errors::Errorf("%w: %q", ErrChannelUnsupported, channel);

  auto previewer = NewPreviewer(*compiled, channel);
  if (!previewer) return errors::Errorf("appinstall: %s release channel: %w", compiled->DisplayName, previewer.error());
  if (!*previewer) return errors::New("appinstall: installer dependencies are incomplete");
  // Unchanged: the catalog checker's sentinels reach the caller.
  const hubupdate::LatestRelease latest = TRY((*previewer)->PreviewLatestPackage(ctx));
  if (latest.Version.empty()) {
    return errors::Errorf("%w: resolved release has no version", hubupdate::ErrCatalogTampered);
  }
  // Comes before the pin comparison, so a caller with a stale pin is still told that the hub is
  // too old.
  if (latest.RequiresNewerHub) {
    return errors::Errorf("%w: %s %s requires Quorvantide %s", hubupdate::ErrHubTooOld, compiled->DisplayName,
                          latest.Version, latest.MinHubVersion);
  }
  const zevkoinstall::ExpectedRelease expected{latest.Version, latest.Digest};
  if (!expected.Validate()) {
    return errors::Errorf("%w: resolved release has no valid version and digest", hubupdate::ErrCatalogTampered);
  }
  // One filled field is enough to make a pin, and both must then match: a digest without a version
  // is refused.
  const bool pinned = !pin.Version.empty() || !pin.Digest.empty();
  if (pinned && (pin.Version != latest.Version || pin.Digest != latest.Digest)) {
    return errors::Errorf("%w: checked %s, channel now resolves %s", ErrReleaseChanged, pin.Version, latest.Version);
  }

  auto installed = Elevate(ctx, *compiled, expected);
  if (!installed) return mapElevateError(installed.error());
  // A result without a version is not compared.
  if (!installed->Version.empty() &&
      (installed->Version != expected.Version || installed->Digest != expected.Digest)) {
    return errors::Errorf("%w: pinned %s, installed %s", ErrReleaseChanged, expected.Version, installed->Version);
  }
  // Version and digest come from the pin, because the installer may have reported none.
  return Result{compiled->AppID, expected.Version, expected.Digest, installed->Generation};
}

}  // namespace appinstall
