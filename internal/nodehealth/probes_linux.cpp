// The probes' tables over the machine state of the platform layer: the
// services table, the machine registry values, the account database.
#include <sys/stat.h>

#include <cerrno>

#include "nodehealth/probes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/syserror.h"

namespace nodehealth {

namespace {

// Holds the table by reference, so it must not outlive it. Locals die in reverse order, so a
// service handle declared after its manager is closed before it.
struct HandleCloser {
  const platform::ServiceManagerAPI& api;
  platform::ServiceHandle handle;
  ~HandleCloser() { (void)api.close_handle(handle); }
};

// Gives nullopt only when the open fails with the code for a missing service; other failures stay
// errors, so an unreadable service is never taken for an absent one.
errors::Result<std::optional<std::string>> queryZevkoServiceAccount(const platform::ServiceManagerAPI& scm) {
  auto manager = TRY(scm.open_manager(platform::kSCManagerConnect));
  HandleCloser close_manager{scm, manager};
  auto service = scm.open_service(manager, platform::kZevkoServiceName, platform::kServiceQueryConfig);
  if (!service) {
    if (platform::HasWindowsErrorCode(service.error(), platform::kErrorServiceDoesNotExist)) return std::nullopt;
    return service.error();
  }
  HandleCloser close_service{scm, *service};
  std::uint32_t needed = 0;
  // The first call offers no room and has to fail with the insufficient-buffer code, leaving the
  // size in needed. Success, another error or a size of 0 gives nothing to size the second call
  // with.
  auto probe = scm.query_config(*service, 0, needed);
  if (probe || !platform::HasWindowsErrorCode(probe.error(), platform::kErrorInsufficientBuffer) || needed == 0) {
    return errors::New("service configuration size is unavailable");
  }
  std::uint32_t used = 0;
  auto config = TRY(scm.query_config(*service, needed, used));
  // An empty start name is still returned as a value, not as nullopt, so it does not read as "no
  // service".
  return std::optional<std::string>(config.start_name);
}

errors::Result<std::optional<std::string>> queryRetainedZevkoAccount() {
  auto value = platform::ReadMachineString(kRetainedAccountKey, kRetainedAccountValue);
  if (!value) {
    // A missing key and a missing value both mean that no account was retained. Other errors, such
    // as a value of the wrong type, go to the caller.
    if (errors::Is(value.error(), platform::ErrRegistryKeyNotFound) ||
        errors::Is(value.error(), platform::ErrRegistryValueNotFound)) {
      return std::nullopt;
    }
    return value.error();
  }
  return std::optional<std::string>(*value);
}

}  // namespace

WindowsAccountAPI LiveWindowsAccountAPI() {
  WindowsAccountAPI api;
  api.service_account = [scm = platform::LinuxServiceManager()] { return queryZevkoServiceAccount(scm); };
  api.retained_account = [] { return queryRetainedZevkoAccount(); };
  api.lookup_sid = [](std::string_view name) { return platform::LookupAccount(name); };
  // The platform call reports failure as an empty string, which is turned into an error here so
  // that no empty SID reaches a comparison.
  api.current_sid = []() -> errors::Result<std::string> {
    std::string sid = platform::EffectiveUserSID();
    if (sid.empty()) return errors::New("current token has no valid user SID");
    return sid;
  };
  api.computer_name = [] { return platform::ComputerName(); };
  return api;
}

WindowsServiceQuery LiveWindowsServiceQuery() {
  return [scm = platform::LinuxServiceManager()](const context::Context& ctx) -> errors::Result<ServiceQueryResult> {
    // The context is looked at once, before the first handle is opened; the service calls below do
    // not take it.
    TRY(ctx.Err());
    auto manager = TRY(scm.open_manager(platform::kSCManagerConnect));
    HandleCloser close_manager{scm, manager};
    auto service = scm.open_service(manager, platform::kZevkoServiceName, platform::kServiceQueryStatus);
    if (!service) {
      if (platform::HasWindowsErrorCode(service.error(), platform::kErrorServiceDoesNotExist)) {
        return ServiceQueryResult{false, 0};
      }
      return service.error();
    }
    HandleCloser close_service{scm, *service};
    auto status = TRY(scm.query_status(*service));
    return ServiceQueryResult{true, status.current_state};
  };
}

PathExists LivePathExists() {
  return [](const std::filesystem::path& path) -> errors::Result<bool> {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there. Other
    // codes, such as EACCES, leave the question open and are errors.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return platform::MakeSysError("stat", path.string(), errno);
  };
}

}  // namespace nodehealth
