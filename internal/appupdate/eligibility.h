// Whether the running copy may replace itself: only the official
// installation may. Its executable must be Quorvantide.exe in
// "<Program Files>/Ostrevale/Quorvantide", the installer must know a product
// of our upgrade code installed in that folder, and the executable must
// carry a valid signature by "Ostrevale, LLC". Check never fails: every
// failure is a reason, and nothing is kept between calls.
//
//   auto probe = appupdate::NewOfficialInstallProbe();
//   auto result = probe.Check(ctx);  // ctx bounds the signature check
//   if (result.Eligible) ... result.InstallPath ...
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace appupdate {

using EligibilityReason = std::string;
inline constexpr std::string_view reasonEligible = "eligible";
inline constexpr std::string_view reasonUnsupportedLocation = "unsupported-location";
inline constexpr std::string_view reasonIdentityMismatch = "identity-mismatch";
inline constexpr std::string_view reasonUnavailable = "unavailable";

inline constexpr std::string_view quorvantideUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";
inline constexpr std::string_view quorvantideSignerName = "Ostrevale, LLC";
inline constexpr std::string_view quorvantideExecutableName = "Quorvantide.exe";

struct EligibilityResult {
  bool Eligible = false;
  EligibilityReason Reason;
  std::string InstallPath;  // the installation folder when eligible
  friend bool operator==(const EligibilityResult&, const EligibilityResult&) = default;
};

// The installer's knowledge of installed products.
class WindowsRegistry {
 public:
  virtual ~WindowsRegistry() = default;
  // The install location of the product related to upgradeCode.
  virtual errors::Result<std::string> InstallPath(std::string_view upgradeCode) = 0;
};

// How the probe joins and compares paths: Windows' rules (windowspath.h)
// unless the platform gives its own.
struct PathRules {
  std::function<std::string(const std::vector<std::string>& parts)> join;
  std::function<bool(std::string_view, std::string_view)> same;
};
PathRules windowsPathRules();

struct WindowsProbe {
  std::function<errors::Result<std::string>()> Executable;
  std::function<errors::Result<std::string>()> ProgramFiles;
  std::shared_ptr<WindowsRegistry> Registry;
  std::function<errors::Result<void>(const context::Context& deadline, const std::string& executable)>
      VerifyExecutable;
  PathRules Paths = windowsPathRules();

  EligibilityResult Check(const context::Context& deadline) const;
};

// The probe of the running program and of a given executable path, with
// the platform's parts.
WindowsProbe NewOfficialInstallProbe();
WindowsProbe NewOfficialInstallProbeForExecutable(std::string executable);

// The installer's product database: the install location of the first
// product related to the upgrade code.
class windowsInstallerRegistry final : public WindowsRegistry {
 public:
  errors::Result<std::string> InstallPath(std::string_view upgradeCode) override;
};
// The product code of the first product related to upgradeCode.
errors::Result<std::string> msiRelatedProduct(std::string_view upgradeCode);

// The signature check script; it reads the file that
// QUORVANTIDE_SIGNATURE_PATH names.
std::string windowsSignatureScript();
inline constexpr std::string_view signaturePathVariable = "QUORVANTIDE_SIGNATURE_PATH";

// Runs the signature check of path through the system PowerShell, bounded
// by deadline; a failure carries the script's output.
errors::Result<void> verifyWindowsExecutable(const context::Context& deadline, const std::string& path);

// The system PowerShell with "-NoProfile -NonInteractive -Command script",
// the PowerShell environment and QUORVANTIDE_SIGNATURE_PATH=path. The
// output of both streams together, and an error for a start failure, a
// non-zero exit or the deadline (the child's process group is killed).
struct PowerShellRun {
  std::string output;
  std::optional<errors::Error> error;
};
PowerShellRun runWindowsPowerShell(const context::Context& deadline, const std::string& script,
                                   const std::string& path);

}  // namespace appupdate
