// This machine's answers to the live platform's calls: the installer's
// records and busy lock, the services table and the registry values as
// internal/platform keeps them, files by stat(2), programs by the one
// process runner.
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/machinestate.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/syserror.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {

namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBadConfiguration = 1610;

// The busy lock "_MSIExecute" of the installer's machine state. Waiting on
// it only asks whether an installation holds it (platform::InstallerBusy):
// the lock file is the installer's account's alone, so another account, a
// desktop user's program, asks the marker the installer keeps beside it;
// and asking takes no lock that an installer starting then would meet.
class InstallerBusyMutex final : public InstallerMutex {
 public:
  errors::Result<std::uint32_t> Wait(std::uint32_t /*milliseconds: only 0 is asked*/) override {
    return TRY(platform::InstallerBusy()) ? 258u : 0u;
  }
  errors::Result<void> Release() override { return errors::Ok(); }
};

errors::Result<std::unique_ptr<InstallerMutex>> OpenInstallerMutex(std::string_view name, std::uint32_t) {
  if (name != kInstallerMutexName) return std::unexpected(platform::MakeWindowsError(2, "mutex not found"));
  auto folder = TRY(platform::MachineStateFolder(platform::kInstallerFacility));
  // An absent folder or lock file is an absent mutex (code 2 through ENOENT).
  auto dir = TRY(platform::OpenFolderNoFollow(folder));
  TRY(platform::StatAt(dir.get(), platform::kInstallerBusyLockName));
  return std::unique_ptr<InstallerMutex>(std::make_unique<InstallerBusyMutex>());
}

// UTF-16 code units of UTF-8 text: four-byte sequences are two units.
std::uint32_t Utf16Units(std::string_view text) {
  std::uint32_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += 1;
    if ((c & 0xF8) == 0xF0) units += 1;
  }
  return units;
}

std::uint32_t EnumRelatedProducts(std::string_view upgradeCode, std::uint32_t index, std::string& productCode) {
  if (!platform::IsProductCode(upgradeCode)) return kErrorInvalidParameter;
  auto products = platform::RelatedInstalledProducts(upgradeCode);
  if (!products) return kErrorBadConfiguration;
  if (index >= products->size()) return kWindowsInstallerNoMoreItems;
  productCode = (*products)[index].productCode;
  return 0;
}

std::uint32_t GetProductInfo(std::string_view productCode, int context, std::string_view property,
                             std::string& value, std::uint32_t& length) {
  if (!platform::IsProductCode(productCode)) return kErrorInvalidParameter;
  // Every product of this installer is installed for the machine.
  if (context != kWindowsInstallerMachine) return kWindowsInstallerUnknown;
  auto found = platform::FindInstalledProduct(productCode);
  if (!found) return kErrorBadConfiguration;
  if (!*found) return kWindowsInstallerUnknown;
  const auto& product = **found;
  std::string text;
  if (property == "State") {
    text = std::to_string(product.state);
  } else if (property == "ProductName") {
    text = product.productName;
  } else if (property == "Publisher") {
    text = product.manufacturer;
  } else if (property == "InstallLocation") {
    text = product.installLocation;
  } else if (property == "VersionString") {
    text = product.version;
  } else {
    return kWindowsInstallerNoProperty;
  }
  auto units = Utf16Units(text);
  if (units + 1 > length) {
    length = units;
    return kWindowsInstallerMoreData;
  }
  value = std::move(text);
  length = units;
  return 0;
}

errors::Result<std::optional<std::string>> ReadMachineString(std::string_view key, std::string_view value) {
  auto read = platform::ReadMachineString(key, value);
  if (read) return std::optional<std::string>(std::move(*read));
  if (errors::Is(read.error(), platform::ErrRegistryKeyNotFound) ||
      errors::Is(read.error(), platform::ErrRegistryValueNotFound)) {
    return std::optional<std::string>();
  }
  return std::unexpected(read.error());
}

errors::Result<void> StatPath(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(platform::MakeSysError("stat", path.string(), errno));
  return {};
}

errors::Result<int> RunProgram(const context::Context& ctx, const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
  // The programs run here are the system programs of the system folder,
  // which on this machine are our stand-ins: their status is a Windows
  // code modulo 256.
  auto run = TRY(platform::RunProcess(ctx, program, args, {.windowsExitCodes = true}));
  if (run.signal != 0) return std::unexpected(errors::Errorf("%s: killed by signal %d", program, run.signal));
  return run.exitCode;
}

}  // namespace

SystemCalls LinuxSystemCalls() {
  return SystemCalls{
      .open_mutex = OpenInstallerMutex,
      .enum_related_products = EnumRelatedProducts,
      .get_product_info = GetProductInfo,
      .services = platform::LinuxServiceManager(),
      .read_machine_string = ReadMachineString,
      .delete_machine_value = platform::DeleteMachineValue,
      .stat = StatPath,
      .run = RunProgram,
      .known_folder = platform::GetKnownFolder,
  };
}

}  // namespace zevkouninstall
