// Starting and stopping the registered services that have a program, as
// the service manager of Windows does.
//
// StartService runs the service's program detached from the caller, as
// the real service would be: in a session of its own, not the caller's
// child (it outlives the caller and no process group or death signal of
// the caller reaches it), with standard streams on /dev/null and the root
// folder as its working folder; when the caller is elevated (effective uid
// 0) the program runs under the account of the service's start name
// ("LocalSystem" or empty is root, ".\name" or "COMPUTER\name" the local
// account name), otherwise under the caller's own. Its environment is
// chosen (ChosenEnvironment: PATH, HOME, LANG; and USER), keeping only
// QUORVANTIDE_MACHINE_ROOT of the manager's, so that a
// service started on a machine moved under another root sees the same
// machine. The state "running" and
// the process id are recorded in the services table. StopService ends the
// recorded process (SIGTERM, then SIGKILL after the grace period) only when
// that process id still belongs to a process running the service's
// program, so a reused process id is never signalled, and records the
// state "stopped". Neither restarts a service that dies by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/services.h"

namespace platform {

// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_LOGON_FAILED,
// ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_NOT_ACTIVE.
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceLogonFailed = 1069;
inline constexpr int kErrorServiceRequestTimeout = 1053;
inline constexpr int kErrorServiceNotActive = 1062;

// Starts name's program; gives its process id. A service recorded running
// whose process still runs its program fails with code 1056; a service
// without a program, or whose program cannot be started, with 1053; a
// start name that names no account here, with 1069.
errors::Result<std::uint32_t> StartService(std::string_view name);
// The same for the record as given (the one a caller has just registered),
// not the record read again by its name: what runs is what the caller
// registered, and the record written back running is that one.
errors::Result<std::uint32_t> StartService(const ServiceRecord& record);

// Stops name's process (see above) and records it stopped. A service that
// is not running is no error.
errors::Result<void> StopService(std::string_view name,
                                 std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace platform
