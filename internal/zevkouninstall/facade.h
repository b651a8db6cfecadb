// Windows Installer, the service manager, the registry and elevated
// PowerShell as the removal of Zevko and of the desktop apps needs them.
//
// WindowsInstaller is the small facade the app removal holds: whether the
// installer is busy, the products related to an upgrade code (machine-wide
// and installed only), msiexec's path, running a program, and running a
// script elevated. LivePlatform carries the same operations and the Zevko
// probes and clean-up steps the Zevko removal calls through WindowsPlatform.
// Every call blocks its caller until the child or system call ends or the
// context ends; nothing is retried or logged here, and no state is kept, so
// any task may call at once. A program that ends with an exit code other
// than 0 gives an error carrying zevkoinstall::ExitError, so that callers
// tell 1602 and 1223 (canceled) from other failures.
//
// Values placed in the elevated scripts are PowerShell single-quoted
// literals with every quote PowerShell ends such a literal at doubled.
//
//   auto installer = TRY(zevkouninstall::NewWindowsInstaller());
//   if (TRY(installer.Busy(ctx))) return ...;
//   auto products = TRY(installer.RelatedProducts(ctx, upgradeCode));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/knownfolders.h"
#include "platform/services.h"
#include "seam/errors/errors.h"

namespace zevkouninstall {

inline constexpr int kWindowsInstallerMachine = 4;
inline constexpr std::uint32_t kWindowsInstallerNoMoreItems = 259;
inline constexpr std::uint32_t kWindowsInstallerMoreData = 234;
inline constexpr std::uint32_t kWindowsInstallerUnknown = 1605;
inline constexpr std::uint32_t kWindowsInstallerNoProperty = 1608;
inline constexpr int kWindowsInstallerCanceled = 1602;
inline constexpr int kWindowsAuthorizationCanceled = 1223;
inline constexpr std::string_view kWindowsProductCodePattern =
    "(?i)^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$";

// Zevko's fixed objects.
inline constexpr std::string_view kZevkoServiceName = "OstrevaleZevko";
inline constexpr std::string_view kZevkoUpgradeCode = "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}";
inline constexpr std::string_view kZevkoRegistryKey = "Software\\Ostrevale\\Zevko";
inline constexpr std::string_view kZevkoRetainedAccountValue = "serviceAccount";
inline constexpr std::string_view kInstallerMutexName = "Global\\_MSIExecute";
// SYNCHRONIZE | MUTEX_MODIFY_STATE.
inline constexpr std::uint32_t kInstallerMutexAccess = 0x100001;

inline const errors::Error ErrSystemDirectoryUnavailable =
    errors::New("zevkouninstall: Windows system directory is unavailable");
inline const errors::Error ErrInstallerStateUnavailable =
    errors::New("zevkouninstall: Windows Installer state is unavailable");
inline const errors::Error ErrProductDiscoveryFailed =
    errors::New("zevkouninstall: Windows Installer product discovery failed");
inline const errors::Error ErrProductValidationFailed =
    errors::New("zevkouninstall: Windows Installer product validation failed");
inline const errors::Error ErrInstallerUnavailable = errors::New("zevkouninstall: Windows Installer is unavailable");
inline const errors::Error ErrRetainedAccountRemains = errors::New("retained Zevko account remains");

// Whether text has the form of a product code in braces (any letter case).
bool IsWindowsProductCode(std::string_view text);

// One related product as Windows Installer reports it.
struct WindowsProduct {
  std::string ProductCode;      // in braces, as enumerated
  std::string Name;             // "ProductName"
  std::string Manufacturer;     // "Publisher"
  std::string InstallLocation;  // "InstallLocation"; may be empty
  bool MachineWide = false;     // true for every listed product
  friend bool operator==(const WindowsProduct&, const WindowsProduct&) = default;
};

// The exit code an error carries (zevkoinstall::ExitError), if any.
std::optional<int> ExitCodeOf(const errors::Error& err);

// The installer's named mutex, open. Closed when destroyed.
class InstallerMutex {
 public:
  virtual ~InstallerMutex() = default;
  // WaitForSingleObject: 0 acquired, 128 abandoned, 258 timeout, or a
  // failure.
  virtual errors::Result<std::uint32_t> Wait(std::uint32_t milliseconds) = 0;
  virtual errors::Result<void> Release() = 0;
};

// What the live platform asks of the operating system, one function per
// call it makes. LinuxSystemCalls() is this machine's; tests fake it.
struct SystemCalls {
  // OpenMutex; an absent mutex fails with Windows code 2.
  std::function<errors::Result<std::unique_ptr<InstallerMutex>>(std::string_view name, std::uint32_t access)>
      open_mutex;
  // MsiEnumRelatedProductsW: the code at index into productCode (a buffer
  // of 39 units); the answer code.
  std::function<std::uint32_t(std::string_view upgradeCode, std::uint32_t index, std::string& productCode)>
      enum_related_products;
  // MsiGetProductInfoExW in the given context: value into value when
  // length (in UTF-16 units, the NUL included) suffices; on 234 length is
  // set to the units needed without the NUL. The answer code.
  std::function<std::uint32_t(std::string_view productCode, int context, std::string_view property,
                              std::string& value, std::uint32_t& length)>
      get_product_info;
  platform::ServiceManagerAPI services;
  // The string value of an HKLM key (64-bit view); a missing key or value
  // reads as nullopt.
  std::function<errors::Result<std::optional<std::string>>(std::string_view key, std::string_view value)>
      read_machine_string;
  // Deletes a value of an HKLM key; a missing key or value fails with
  // Windows code 2.
  std::function<errors::Result<void>(std::string_view key, std::string_view value)> delete_machine_value;
  // Whether path exists: ok, a failure wrapping platform::ErrNotExist, or
  // another failure.
  std::function<errors::Result<void>(const std::filesystem::path& path)> stat;
  // Runs program to its end; its exit code, or the start failure or the
  // context's error (the child then has been killed).
  std::function<errors::Result<int>(const context::Context& ctx, const std::filesystem::path& program,
                                    const std::vector<std::string>& args)>
      run;
  std::function<errors::Result<std::filesystem::path>(platform::KnownFolder folder)> known_folder;
};

SystemCalls LinuxSystemCalls();

// The operations the Zevko removal needs of the machine.
class WindowsPlatform {
 public:
  virtual ~WindowsPlatform() = default;
  virtual errors::Result<void> CleanupFallback(const context::Context& ctx) = 0;
  virtual errors::Result<bool> InstallerBusy(const context::Context& ctx) = 0;
  virtual errors::Result<std::filesystem::path> MSIExecPath() = 0;
  virtual errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context& ctx,
                                                                      std::string_view upgradeCode) = 0;
  virtual errors::Result<void> RemoveRetainedAccount(const context::Context& ctx) = 0;
  virtual errors::Result<void> Run(const context::Context& ctx, const std::filesystem::path& program,
                                   const std::vector<std::string>& args) = 0;
  virtual errors::Result<bool> TrustedArtifactsRemain(const context::Context& ctx) = 0;
  virtual errors::Result<bool> VerifyAbsent(const context::Context& ctx) = 0;
};

class LivePlatform final : public WindowsPlatform {
 public:
  LivePlatform(SystemCalls sys, std::filesystem::path programFiles, std::filesystem::path startMenuPrograms,
               std::filesystem::path systemDirectory);

  errors::Result<void> CleanupFallback(const context::Context& ctx) override;
  errors::Result<bool> InstallerBusy(const context::Context& ctx) override;
  errors::Result<std::filesystem::path> MSIExecPath() override;
  errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context& ctx,
                                                              std::string_view upgradeCode) override;
  errors::Result<void> RemoveRetainedAccount(const context::Context& ctx) override;
  errors::Result<void> Run(const context::Context& ctx, const std::filesystem::path& program,
                           const std::vector<std::string>& args) override;
  errors::Result<bool> TrustedArtifactsRemain(const context::Context& ctx) override;
  errors::Result<bool> VerifyAbsent(const context::Context& ctx) override;
  // Runs script through the system PowerShell, elevated by the "RunAs"
  // prompt; the error carries the script's exit code, 1223 when the
  // elevation was refused.
  errors::Result<void> RunElevatedPowerShell(const context::Context& ctx, std::string_view script);

  const std::filesystem::path& programFiles() const { return programFiles_; }

 private:
  errors::Result<bool> ServiceRegistered();
  errors::Result<std::optional<WindowsProduct>> QueryProduct(const std::string& code);
  errors::Result<std::string> ProductProperty(const std::string& code, std::string_view property,
                                              std::uint32_t& answer);
  errors::Result<bool> Exists(const std::filesystem::path& path);

  SystemCalls sys_;
  std::filesystem::path programFiles_;
  std::filesystem::path startMenuPrograms_;
  std::filesystem::path systemDirectory_;
};

// The facade held by the app removal.
class WindowsInstaller {
 public:
  explicit WindowsInstaller(std::shared_ptr<LivePlatform> platform) : platform_(std::move(platform)) {}

  errors::Result<bool> Busy(const context::Context& ctx) const { return platform_->InstallerBusy(ctx); }
  errors::Result<std::vector<WindowsProduct>> RelatedProducts(const context::Context& ctx,
                                                              std::string_view upgradeCode) const {
    return platform_->RelatedProducts(ctx, upgradeCode);
  }
  errors::Result<std::filesystem::path> MSIExecPath() const { return platform_->MSIExecPath(); }
  errors::Result<void> Run(const context::Context& ctx, const std::filesystem::path& program,
                           const std::vector<std::string>& args) const {
    return platform_->Run(ctx, program, args);
  }
  errors::Result<void> RunElevatedPowerShell(const context::Context& ctx, std::string_view script) const {
    return platform_->RunElevatedPowerShell(ctx, script);
  }

 private:
  std::shared_ptr<LivePlatform> platform_;
};

// The facade over sys with only the system folder set; the system folder
// unreadable or empty gives ErrSystemDirectoryUnavailable.
errors::Result<WindowsInstaller> NewWindowsInstaller(SystemCalls sys = LinuxSystemCalls());

// The script texts, exactly as they are encoded.
// The wrapper that starts powerShell elevated with the encoded script,
// waits for it and exits with its exit code (1223 for a refused prompt).
std::string elevatedPowerShellWrapper(const std::filesystem::path& powerShell, std::string_view encodedScript);
// The clean-up script with its two folders in place.
std::string cleanupFallbackScript(const std::filesystem::path& programFiles,
                                  const std::filesystem::path& startMenuPrograms);
// The script that removes the retained account value.
std::string_view retainedAccountScript();
// The clean-up script before its folders are put in.
std::string_view cleanupFallbackTemplate();

}  // namespace zevkouninstall
