// The services of a change: those it stops, removes, registers and starts.
#include <algorithm>
#include <string_view>
#include <utility>

#include "msiexecstandin/change.h"
#include "msiexecstandin/change_steps.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

bool Unregistered(const errors::Error& error) { return errors::Is(error, platform::ErrServiceDoesNotExist); }

errors::Result<void> StopServiceIfAny(std::string_view name) {
  auto stopped = platform::StopService(name);
  if (!stopped && !Unregistered(stopped.error())) return stopped.error();
  return errors::Ok();
}

errors::Result<void> RemoveServiceIfAny(std::string_view name) {
  // The stop comes first and its failure ends the removal, so a service that could not be stopped
  // keeps its registration.
  TRY(StopServiceIfAny(name));
  auto deleted = platform::DeleteService(name);
  if (!deleted && !Unregistered(deleted.error())) return deleted.error();
  return errors::Ok();
}

errors::Result<void> StartServiceIfStopped(std::string_view name) {
  auto started = platform::StartService(name);
  // Only the code for a service already running counts as success; any other failure goes back to
  // the caller.
  if (!started && !platform::HasWindowsErrorCode(started.error(), platform::kErrorServiceAlreadyRunning)) {
    return started.error();
  }
  return errors::Ok();
}

errors::Result<void> StartNewServices(const Change& c) {
  // The first failure returns at once and takes nothing back: services earlier in the list stay
  // registered and started.
  for (const auto& service : c.services) {
    TRY(platform::RegisterService(service));
    TRY(platform::StartService(service));
  }
  return errors::Ok();
}

errors::Result<std::vector<platform::ServiceRecord>> ServicesOf(const std::vector<std::string>& files) {
  std::vector<platform::ServiceRecord> found;
  for (auto& service : TRY(platform::RegisteredServices())) {
    // A service belongs to the product when its program path equals a recorded file, character for
    // character. A record without a program path matches none.
    if (!service.binary_path.empty() && std::find(files.begin(), files.end(), service.binary_path) != files.end()) {
      found.push_back(std::move(service));
    }
  }
  return found;
}

}  // namespace msiexecstandin::detail
