// The verified install transaction: one Windows Installer package of the
// maker, resolved on its release channel, downloaded, authenticated, held so
// that nothing can swap it, checked for its signer and identity, installed
// through msiexec and committed to the channel's high-water mark.
//
// Install runs every step on the calling task and blocks it for the whole
// install. Installs of one product exclude each other across processes
// through "install.lock" in the product's state folder (the second fails at
// once). The downloaded file never outlives Install; the transaction folder
// is the caller's to remove with the clean-up that came with it. A failure
// after msiexec succeeded still fails, with softwareChanged reported true,
// and leaves the high-water mark unchanged. Install does not retry.
//
//   auto dirs = TRY(zevkoinstall::PrepareInstallDirectories());
//   zevkoinstall::Installer installer{.Resolver = ..., .Fetcher = ..., .Runner = ...,
//                                     .LockPath = dirs.stateDir / "install.lock"};
//   auto result = installer.Install(ctx, dirs.transactionDir);
//   dirs.cleanup();
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "httpsclient/httpsclient.h"
#include "msipackage/msipackage.h"
#include "seam/errors/errors.h"

namespace zevkoinstall {

// msiexec's exit code 1602: the user canceled the installer dialogs.
// Returned unwrapped.
inline const errors::Error ErrUserCanceled = errors::New("zevkoinstall: Zevko installer was canceled");
// The resolved release is not the pinned one; wrapped as
// "%w: resolved %s, pinned %s".
inline const errors::Error ErrReleaseChanged =
    errors::New("zevkoinstall: the release channel changed since it was checked");

inline constexpr std::int64_t maxPackageBytes = 536870912;  // 512 MiB
inline constexpr std::chrono::seconds packageDialTimeout{15};
inline constexpr std::chrono::seconds packageTLSHandshakeTimeout{15};
inline constexpr std::chrono::seconds packageResponseHeaderTimeout{30};
inline constexpr int maxProgressEvents = 16;
inline constexpr int windowsInstallerCanceled = 1602;

// The pin: an exact release chosen earlier by the caller.
struct ExpectedRelease {
  std::string Version;
  std::string Digest;
  // Version first, then digest.
  errors::Result<void> Validate() const;
  friend bool operator==(const ExpectedRelease&, const ExpectedRelease&) = default;
};

// What a successful install returns; a failed one returns a zero Result.
struct Result {
  std::int64_t Generation = 0;
  std::string Version;
  std::string Digest;
  friend bool operator==(const Result&, const Result&) = default;
};

// What the package must prove to be. An empty AppID selects the built-in
// Zevko identity.
struct PackageIdentity {
  std::string AppID;
  std::string DisplayName;
  std::string PkgIdentifier;                // macOS only
  std::array<std::string, 3> InstallerChain;  // macOS only
  std::string MSIProductName;
  std::string MSIManufacturer;
  std::string MSIUpgradeCode;  // empty: not checked
  std::string AuthenticodePublisher;
  bool VerifyPackageIdentity = false;
  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
};

inline constexpr std::string_view kPhaseReleaseDownload = "release_download";
inline constexpr std::string_view kPhasePackageVerification = "package_verification";
inline constexpr std::string_view kPhaseApplicationInstallation = "application_installation";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

using ProgressPhase = std::string;
using ProgressStatus = std::string;

struct ProgressEvent {
  std::int64_t Sequence = 0;
  ProgressPhase Phase;
  ProgressStatus Status;
  bool SoftwareChanged = false;
  std::string UpdatedAt;  // empty in events of the program
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// Finds the release and commits its high-water mark.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual errors::Result<void> CommitResolvedRelease(const hubupdate::ResolvedRelease& release) = 0;
  virtual errors::Result<hubupdate::ResolvedRelease> ResolveLatestPackage(const context::Context& ctx) = 0;
};

// Downloads the package into folder; gives the finished file's path.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual errors::Result<std::filesystem::path> Download(const context::Context& ctx, const std::string& url,
                                                         const std::filesystem::path& folder) = 0;
};

// The exit status of a program that ran and ended with a nonzero code; the
// runner's error carries it (errors::As<ExitError>).
struct ExitError {
  int code = 0;
};

// Runs a program (PowerShell, msiexec) with an argument list and no shell;
// gives standard output and standard error interleaved. A nonzero exit is
// an error carrying ExitError; an ended ctx kills the child and gives ctx's
// error.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                          const std::vector<std::string>& args) = 0;
};

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual errors::Result<void> Report(const ProgressPhase& phase, const ProgressStatus& status,
                                      bool softwareChanged) = 0;
};

// One install of one product; a plain record, copied at the start of
// Install.
struct Installer {
  std::shared_ptr<zevkoinstall::Resolver> Resolver;
  std::shared_ptr<zevkoinstall::Fetcher> Fetcher;
  std::shared_ptr<zevkoinstall::Runner> Runner;
  std::filesystem::path LockPath;  // absolute and clean: "install.lock" of the state folder
  std::shared_ptr<ProgressReporter> Progress;  // optional
  PackageIdentity Identity;                    // empty AppID: the Zevko identity
  std::optional<ExpectedRelease> Expected;     // optional pin

  // transactionDir exactly as the folder preparation returned it.
  errors::Result<zevkoinstall::Result> Install(const context::Context& ctx,
                                               const std::filesystem::path& transactionDir) const;
};

// The Fetcher the program uses: HTTPS only, no redirect followed, at most
// MaxBytes (0 or less: maxPackageBytes), streamed to a private temporary
// file of the folder and flushed before it is handed back.
struct HTTPFetcher final : Fetcher {
  std::optional<httpsclient::Client> Client;  // absent: every download fails
  std::int64_t MaxBytes = 0;

  errors::Result<std::filesystem::path> Download(const context::Context& ctx, const std::string& url,
                                                 const std::filesystem::path& folder) override;
};

// A client with a 15 s connection and TLS set-up limit, a 30 s response
// header limit and no overall limit (the caller's deadline bounds the
// transfer); extra_ca_pem for loopback builds and tests.
HTTPFetcher NewHTTPFetcher(std::string extra_ca_pem = {});

// The Runner the program uses: the one process runner of the platform
// layer, inherited environment, both streams captured, killed with ctx.
// The system PowerShell does not exist here: its checks of a package run
// in-process against Trust (the system store unless a file is named).
struct ExecRunner final : Runner {
  msipackage::Trust Trust;

  errors::Result<std::string> Run(const context::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override;
};

}  // namespace zevkoinstall
