/*
 * Builds the PackageIdentity that package checks compare against, from facts compiled into the
 * program. A descriptor handed in serves only to select and confirm the compiled entry; its
 * lifecycle kind then decides between the entry's own facts and the fixed Zevko identity.
 */
#include "zevkoinstall/verification.h"

namespace zevkoinstall {

// Cannot fail: if the lookup finds no entry, the macOS fields are left as empty strings.
PackageIdentity ZevkoPackageIdentity() {
  // The macOS facts come from the compiled Zevko entry, so both stay one.
  auto zevko = appdescriptor::Lookup("zevko");
  return {
      .AppID = "zevko",
      .DisplayName = "Zevko",
      .PkgIdentifier = zevko ? zevko->Mac.PkgIdentifier : std::string(),
      .InstallerChain = zevko ? zevko->Mac.InstallerChain : std::array<std::string, 3>{},
      .MSIProductName = std::string(kZevkoProductName),
      .MSIManufacturer = std::string(kZevkoManufacturer),
      .MSIUpgradeCode = "",
      .AuthenticodePublisher = std::string(kZevkoPublisher),
      .VerifyPackageIdentity = false,
  };
}

errors::Result<PackageIdentity> PackageIdentityFor(const appdescriptor::Descriptor& desc) {
  auto compiled = appdescriptor::Lookup(desc.AppID);
  // The whole descriptor must match, not just its AppID, so a known id with one changed field,
  // such as another publisher, is refused.
  if (!compiled || !(*compiled == desc)) {
    return errors::Errorf("zevkoinstall: app %q is not a compiled app descriptor", desc.AppID);
  }
  if (auto valid = appdescriptor::Validate(*compiled); !valid) {
    return errors::Errorf("zevkoinstall: %w", valid.error());
  }
  if (compiled->LifecycleKind == appdescriptor::LifecycleVerbsV1) {
    return PackageIdentity{
        .AppID = compiled->AppID,
        .DisplayName = compiled->DisplayName,
        .PkgIdentifier = compiled->Mac.PkgIdentifier,
        .InstallerChain = compiled->Mac.InstallerChain,
        .MSIProductName = compiled->Windows.MSIProductName,
        .MSIManufacturer = compiled->Windows.MSIManufacturer,
        .MSIUpgradeCode = compiled->Windows.UpgradeCode,
        .AuthenticodePublisher = compiled->Windows.AuthenticodePublisher,
        .VerifyPackageIdentity = true,
    };
  }
  // The Windows facts come from the constants here, not from the descriptor, and
  // VerifyPackageIdentity is false.
  if (compiled->LifecycleKind == appdescriptor::LifecycleZevkoDaemon) return ZevkoPackageIdentity();
  return errors::Errorf("zevkoinstall: app %q has no package lifecycle", desc.AppID);
}

}  // namespace zevkoinstall
