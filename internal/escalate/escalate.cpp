/*
 * Decides whether an install may start and hands it to the installer function wired for it. An app
 * must have a well-formed id, a descriptor found through the replaceable lookup, the verbs-v1
 * lifecycle and no block, and the caller's descriptor must equal the one found. Where a release is
 * pinned, the pin is validated before the installer runs. An empty installer function ends in
 * ErrPrivilegedPathUnavailable, so callers get an error value and not an exception from an empty
 * std::function.
 */
#include "escalate/escalate.h"

#include <re2/re2.h>

#include <utility>

namespace escalate {

namespace detail {
// The test seam's way in (testing/lookup_seam.cpp): replaces the lookup,
// gives the previous one.
DescriptorLookup ExchangeDescriptorLookup(DescriptorLookup lookup);
}  // namespace detail

namespace {

DescriptorLookup lookupDescriptor = [](std::string_view appID) { return appdescriptor::Lookup(appID); };

// One leading letter, 1 to 30 middle characters and one last letter or digit make 3 to 32
// characters in all. The static local compiles the pattern once, on first use.
const RE2& installableAppID() {
  static const RE2 pattern("^[a-z][a-z0-9-]{1,30}[a-z0-9]$");
  return pattern;
}

}  // namespace

DescriptorLookup detail::ExchangeDescriptorLookup(DescriptorLookup lookup) {
  return std::exchange(lookupDescriptor, std::move(lookup));
}

errors::Result<appdescriptor::Descriptor> InstallableApp(std::string_view appID, bool allowBlocked) {
  // Runs before the lookup, and its error leaves the id out, unlike the later ones, which quote an
  // id that has matched the pattern.
  if (!RE2::FullMatch(appID, installableAppID())) {
    return errors::Errorf("%w: malformed app id", ErrAppNotInstallable);
  }
  auto desc = lookupDescriptor(appID);
  if (!desc) return errors::Errorf("%w: unknown app %q", ErrAppNotInstallable, appID);
  if (desc->LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return errors::Errorf("%w: %q is not a verbs-v1 app", ErrAppNotInstallable, appID);
  }
  if (desc->Blocked && !allowBlocked) return errors::Errorf("%w: %q is blocked", ErrAppNotInstallable, appID);
  return *desc;
}

errors::Result<appdescriptor::Descriptor> Runner::resolveInstallableApp(const appdescriptor::Descriptor& desc) const {
  auto compiled = TRY(InstallableApp(desc.AppID, AllowBlockedApps));
  // Compares whole descriptors, so a caller can't keep a known id and change another field, such
  // as a launch argument.
  if (!(compiled == desc)) {
    return errors::Errorf("%w: %q differs from the compiled descriptor", ErrAppNotInstallable, desc.AppID);
  }
  return compiled;
}

errors::Result<zevkoinstall::Result> Runner::InstallApp(const context::Context& ctx,
                                                        const appdescriptor::Descriptor& desc,
                                                        const zevkoinstall::ExpectedRelease& pin) const {
  // TRY returns the error at once, so a bad app is reported ahead of a bad pin. The resolved copy
  // can be dropped because it equals desc.
  TRY(resolveInstallableApp(desc));
  TRY(pin.Validate());
  if (InstallVerbApp) return InstallVerbApp(ctx, desc, pin);
  return ErrPrivilegedPathUnavailable;
}

// The path and the flag are ignored; only the callback tells a plain install from one with
// progress.
ExitResult Runner::install(const context::Context& ctx, const std::string&, const ProgressCallback& progress,
                           bool) const {
  if (InstallZevko) return InstallZevko(ctx, progress);
  return ExitResult{-1, ErrPrivilegedPathUnavailable};
}

ExitResult Runner::Install(const context::Context& ctx, const std::string& appPath) const {
  return install(ctx, appPath, nullptr, false);
}

ExitResult Runner::InstallWithProgress(const context::Context& ctx, const std::string& appPath,
                                       const ProgressCallback& progress) const {
  return install(ctx, appPath, progress, true);
}

ExitResult Runner::InstallPinnedWithProgress(const context::Context& ctx, const std::string&,
                                             const zevkoinstall::ExpectedRelease& pin,
                                             const ProgressCallback& progress) const {
  if (auto valid = pin.Validate(); !valid) return ExitResult{-1, valid.error()};
  if (InstallZevkoPinned) return InstallZevkoPinned(ctx, pin, progress);
  return ExitResult{-1, ErrPrivilegedPathUnavailable};
}

}  // namespace escalate
