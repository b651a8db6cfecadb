// The live platform's operations, over the system-call table.
#include <re2/re2.h>

#include "platform/syserror.h"
#include "zevkoinstall/verification.h"
#include "zevkoinstall/zevkoinstall.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {

namespace {

constexpr std::uint32_t kWaitAcquired = 0;
constexpr std::uint32_t kWaitAbandoned = 128;
constexpr std::uint32_t kWaitTimeout = 258;
// A braced product code has 32 hex digits, 4 hyphens and 2 braces, 38 units; the NUL makes 39.
constexpr std::uint32_t kRelatedProductBufferUnits = 39;
constexpr std::uint32_t kPropertyBufferUnits = 512;

// Both positions are inclusive, hence the + 1: for " 5\r\n" begin and end are 1 and the result is
// "5". Blank text gives an empty string.
std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

errors::Error ExitCodeError(int code) {
  return errors::Typed(zevkoinstall::ExitError{code}, errors::Sprintf("exit status %d", code));
}

}  // namespace

bool IsWindowsProductCode(std::string_view text) {
  static const RE2 pattern{std::string(kWindowsProductCodePattern)};
  return RE2::FullMatch(text, pattern);
}

// Gives nullopt for errors that carry no exit code, such as a failed start or an ended context,
// which Run passes on unchanged.
std::optional<int> ExitCodeOf(const errors::Error& err) {
  if (const auto* exit = errors::As<zevkoinstall::ExitError>(err)) return exit->code;
  return std::nullopt;
}

LivePlatform::LivePlatform(SystemCalls sys, std::filesystem::path programFiles,
                           std::filesystem::path startMenuPrograms, std::filesystem::path systemDirectory)
    : sys_(std::move(sys)),
      programFiles_(std::move(programFiles)),
      startMenuPrograms_(std::move(startMenuPrograms)),
      systemDirectory_(std::move(systemDirectory)) {}

// Probes the mutex with a zero wait, so a running installation is reported at once instead of
// being waited for.
errors::Result<bool> LivePlatform::InstallerBusy(const context::Context& ctx) {
  TRY(ctx.Err());
  auto mutex = sys_.open_mutex(kInstallerMutexName, kInstallerMutexAccess);
  if (!mutex) {
    // An absent mutex means that nothing is installing; any other open failure is returned rather
    // than taken for idle.
    if (platform::HasWindowsErrorCode(mutex.error(), 2)) return false;
    return std::unexpected(mutex.error());
  }
  // The handle closes when *mutex goes out of scope, on every way out.
  auto waited = TRY((*mutex)->Wait(0));
  switch (waited) {
    case kWaitTimeout: return true;
    case kWaitAcquired:
    // Both results make this thread the owner, so the mutex is given back before answering;
    // otherwise the probe itself would look like a running installation. A failed release is
    // returned as an error.
    case kWaitAbandoned: TRY((*mutex)->Release()); return false;
    default: return std::unexpected(ErrInstallerStateUnavailable);
  }
}

// Walks the index up from 0 until the installer answers 259. Any other non-zero answer fails the
// whole call, so callers never get a partial list. Products that QueryProduct turns down are
// skipped while the index still advances.
errors::Result<std::vector<WindowsProduct>> LivePlatform::RelatedProducts(const context::Context& ctx,
                                                                          std::string_view upgradeCode) {
  TRY(ctx.Err());
  std::vector<WindowsProduct> products;
  for (std::uint32_t index = 0;; ++index) {
    std::string code;
    code.reserve(kRelatedProductBufferUnits);
    auto answer = sys_.enum_related_products(upgradeCode, index, code);
    if (answer == kWindowsInstallerNoMoreItems) return products;
    if (answer != 0) return std::unexpected(ErrProductDiscoveryFailed);
    auto product = TRY(QueryProduct(code));
    if (product) products.push_back(std::move(*product));
  }
}

errors::Result<std::optional<WindowsProduct>> LivePlatform::QueryProduct(const std::string& code) {
  std::uint32_t answer = 0;
  auto state = TRY(ProductProperty(code, "State", answer));
  // Only state "5" is listed. A missing State property reads as empty and so drops the product
  // too.
  if (answer == kWindowsInstallerUnknown || TrimSpace(state) != "5") return std::nullopt;
  WindowsProduct product;
  product.ProductCode = code;
  // Holds because ProductProperty asks in the machine context only.
  product.MachineWide = true;
  product.Name = TRY(ProductProperty(code, "ProductName", answer));
  // The product can disappear between two queries; it is then left out instead of failing the
  // listing.
  if (answer == kWindowsInstallerUnknown) return std::nullopt;
  product.Manufacturer = TRY(ProductProperty(code, "Publisher", answer));
  product.InstallLocation = TRY(ProductProperty(code, "InstallLocation", answer));
  return product;
}

// An unknown product (1605) and a missing property (1608) both return an empty string, so callers
// tell them apart through answer.
errors::Result<std::string> LivePlatform::ProductProperty(const std::string& code, std::string_view property,
                                                          std::uint32_t& answer) {
  std::string value;
  std::uint32_t length = kPropertyBufferUnits;
  answer = sys_.get_product_info(code, kWindowsInstallerMachine, property, value, length);
  if (answer == kWindowsInstallerMoreData) {
    // The reported length leaves out the NUL: a value of 600 units does not fit in 512, comes back
    // as 600, and is asked for again with 601. There is one retry; a second 234 ends as
    // ErrProductValidationFailed.
    length += 1;
    value.clear();
    answer = sys_.get_product_info(code, kWindowsInstallerMachine, property, value, length);
  }
  if (answer == 0) {
    if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
    return value;
  }
  if (answer == kWindowsInstallerUnknown || answer == kWindowsInstallerNoProperty) return std::string();
  return std::unexpected(ErrProductValidationFailed);
}

errors::Result<std::filesystem::path> LivePlatform::MSIExecPath() {
  auto path = systemDirectory_ / "msiexec.exe";
  // Any stat failure counts here, not just a missing file.
  if (!sys_.stat(path)) return std::unexpected(ErrInstallerUnavailable);
  return path;
}

errors::Result<void> LivePlatform::Run(const context::Context& ctx, const std::filesystem::path& program,
                                       const std::vector<std::string>& args) {
  auto code = TRY(sys_.run(ctx, program, args));
  if (code != 0) return std::unexpected(ExitCodeError(code));
  return {};
}

// The script is encoded twice: once inside the wrapper, then the wrapper for the outer PowerShell.
// The outer process exits with the elevated one's code, which Run turns into an ExitError.
errors::Result<void> LivePlatform::RunElevatedPowerShell(const context::Context& ctx, std::string_view script) {
  auto powerShell = systemDirectory_ / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  auto wrapper = elevatedPowerShellWrapper(powerShell, zevkoinstall::encodePowerShellCommand(script));
  return Run(ctx, powerShell,
             {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
              zevkoinstall::encodePowerShellCommand(wrapper)});
}

errors::Result<bool> LivePlatform::Exists(const std::filesystem::path& path) {
  auto found = sys_.stat(path);
  if (found) return true;
  // Only ErrNotExist means absent. Other failures stay errors, so VerifyAbsent cannot report a
  // path as gone when it could not be examined.
  if (errors::Is(found.error(), platform::ErrNotExist)) return false;
  return std::unexpected(found.error());
}

errors::Result<bool> LivePlatform::ServiceRegistered() {
  auto manager = TRY(sys_.services.open_manager(platform::kSCManagerConnect));
  auto service = sys_.services.open_service(manager, kZevkoServiceName, platform::kServiceQueryStatus);
  // The answer is kept in a local so that every path after this point reaches the close of the
  // manager handle; an early return would leak it.
  errors::Result<bool> registered = true;
  if (!service) {
    if (platform::HasWindowsErrorCode(service.error(), platform::kErrorServiceDoesNotExist)) {
      registered = false;
    } else {
      registered = std::unexpected(service.error());
    }
  } else {
    (void)sys_.services.close_handle(*service);
  }
  (void)sys_.services.close_handle(manager);
  return registered;
}

// Stops at the first trace found. The whole product folder counts here, while VerifyAbsent looks
// for two executables in it, so other leftover files make this true without making that one false.
errors::Result<bool> LivePlatform::TrustedArtifactsRemain(const context::Context& ctx) {
  TRY(ctx.Err());
  if (TRY(ServiceRegistered())) return true;
  if (TRY(Exists(programFiles_ / "Ostrevale" / "Zevko"))) return true;
  if (TRY(Exists(startMenuPrograms_ / "Zevko" / "Zevko.lnk"))) return true;
  return false;
}

// Needs an instance built with both folders; one made by NewWindowsInstaller has them empty.
errors::Result<void> LivePlatform::CleanupFallback(const context::Context& ctx) {
  return RunElevatedPowerShell(ctx, cleanupFallbackScript(programFiles_, startMenuPrograms_));
}

errors::Result<bool> LivePlatform::VerifyAbsent(const context::Context& ctx) {
  TRY(ctx.Err());
  auto products = TRY(RelatedProducts(ctx, kZevkoUpgradeCode));
  if (!products.empty()) return false;
  if (TRY(ServiceRegistered())) return false;
  for (const char* executable : {"Zevko.exe", "zevko-daemon.exe"}) {
    if (TRY(Exists(programFiles_ / "Ostrevale" / "Zevko" / executable))) return false;
  }
  return true;
}

errors::Result<void> LivePlatform::RemoveRetainedAccount(const context::Context& ctx) {
  TRY(ctx.Err());
  auto deleted = sys_.delete_machine_value(kZevkoRegistryKey, kZevkoRetainedAccountValue);
  // A value that is already gone (code 2) counts as deleted, so no prompt appears for it.
  if (!deleted && !platform::HasWindowsErrorCode(deleted.error(), 2)) {
    // Typically not elevated: the same deletion through the prompt.
    TRY(RunElevatedPowerShell(ctx, retainedAccountScript()));
  }
  // The outcome rests on this read, not on what the deletion reported. A value that exists but is
  // empty still counts as remaining.
  auto remaining = TRY(sys_.read_machine_string(kZevkoRegistryKey, kZevkoRetainedAccountValue));
  if (remaining) return std::unexpected(ErrRetainedAccountRemains);
  return {};
}

// Leaves the program and Start menu folders empty, which works because the operations
// WindowsInstaller forwards use only the system folder.
errors::Result<WindowsInstaller> NewWindowsInstaller(SystemCalls sys) {
  auto system = sys.known_folder(platform::KnownFolder::kSystem);
  if (!system || system->empty()) return std::unexpected(ErrSystemDirectoryUnavailable);
  auto folder = *system;
  return WindowsInstaller(std::make_shared<LivePlatform>(std::move(sys), std::filesystem::path(),
                                                         std::filesystem::path(), std::move(folder)));
}

}  // namespace zevkouninstall
