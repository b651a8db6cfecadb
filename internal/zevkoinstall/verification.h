// What a package must prove before Windows Installer runs it, and the two
// system programs that prove it and install it.
//
// The system PowerShell checks the package's Authenticode signature (valid,
// the expected publisher, time-stamped) and its Windows Installer properties
// (product name, manufacturer, for apps the upgrade code, and the version);
// a check passes only when PowerShell exits 0 and prints exactly its marker
// line. Arguments reach the script Base64-encoded inside one encoded
// command, so no path or name is ever parsed by PowerShell's command line.
// msiexec then installs with "/i" alone: it shows its own dialogs and
// elevation prompt, and only its exit code is read. Neither step has a time
// limit of its own; the caller's context bounds both, and an ended context
// kills the program. The program never reads PowerShell's error texts.
//
//   auto identity = TRY(zevkoinstall::PackageIdentityFor(*appdescriptor::Lookup("saxel")));
//   TRY(zevkoinstall::verifyNativePackageFor(ctx, runner, identity, package, "1.4.0"));
//   TRY(zevkoinstall::installNativePackageFor(ctx, runner, identity, package));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "seam/errors/errors.h"
#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall {

inline constexpr std::string_view kZevkoVerifiedMarker = "QUORVANTIDE_ZEVKO_MSI_VERIFIED";
inline constexpr std::string_view kAppVerifiedMarker = "QUORVANTIDE_APP_MSI_VERIFIED";

// The publisher, product name and manufacturer fixed in the Zevko check.
inline constexpr std::string_view kZevkoPublisher = "Ostrevale, LLC";
inline constexpr std::string_view kZevkoProductName = "Zevko";
inline constexpr std::string_view kZevkoManufacturer = "Ostrevale";

// The built-in identity of Zevko: its fixed check, not its fields, is used
// (VerifyPackageIdentity false).
PackageIdentity ZevkoPackageIdentity();

// The identity a compiled descriptor's product must prove. desc must equal
// its compiled registry entry in every field and pass Validate; "verbs-v1"
// gives the app's identity from its Windows part, "zevko-daemon" the Zevko
// identity, any other kind fails.
errors::Result<PackageIdentity> PackageIdentityFor(const appdescriptor::Descriptor& desc);

// The two verification scripts, each a script block with named parameters
// that throws on the first failed check and prints its marker at the end.
std::string_view ZevkoVerificationScript();
std::string_view AppVerificationScript();

// The encoded command and the marker to expect for this identity.
struct MsiVerification {
  std::string encoded;
  std::string_view marker;
};
MsiVerification msiVerification(const PackageIdentity& id, const std::filesystem::path& msiPath,
                                const std::string& expectedVersion);

// The command text that binds args (each Base64 of its UTF-8 bytes) and
// splats them into script; what encodePowerShellInvocation encodes.
std::string powerShellInvocationText(std::string_view script, const std::vector<std::string>& args);
// The UTF-16LE bytes of the invocation text in standard Base64, as
// PowerShell's "-EncodedCommand" takes it.
std::string encodePowerShellInvocation(std::string_view script, const std::vector<std::string>& args);
// Any command text as "-EncodedCommand" takes it: its UTF-16LE bytes in
// standard Base64 with padding.
std::string encodePowerShellCommand(std::string_view text);

// text as a PowerShell single-quoted literal. PowerShell ends such a literal
// at "'" and equally at the typographic quotes U+2018, U+2019, U+201A and
// U+201B, so each of the five is doubled.
std::string powerShellSingleQuoted(std::string_view text);

// PowerShell checks the package's signature and properties; see the top of
// this file.
errors::Result<void> verifyNativePackageFor(const context::Context& ctx, Runner& runner, const PackageIdentity& id,
                                            const std::filesystem::path& msiPath,
                                            const std::string& expectedVersion);

// msiexec "/i" on the package. Exit 0 succeeds; an ended ctx gives ctx's
// error whatever the exit; 1602 gives ErrUserCanceled unwrapped; anything
// else (the restart codes 1641 and 3010 included) fails naming the product.
errors::Result<void> installNativePackageFor(const context::Context& ctx, Runner& runner, const PackageIdentity& id,
                                             const std::filesystem::path& msiPath);

// The system folder joined with parts. The folder is asked of the
// known-folder table; whether the file exists is not checked.
errors::Result<std::filesystem::path> windowsSystemExecutable(const std::vector<std::string>& parts);

// The PowerShell of the system folder and msiexec, as the checks start them.
errors::Result<std::filesystem::path> systemPowerShellPath();
errors::Result<std::filesystem::path> systemMsiexecPath();

}  // namespace zevkoinstall
