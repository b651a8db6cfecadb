// The service manager's table of services, kept as files.
//
// Each registered service is one JSON record in the machine-state folder
// "services" (name, start name, current state, process id), written
// atomically with mode 0644 so that every account can query it, as every
// account can query a service's configuration on Windows. Callers that
// follow the Windows call sequence use ServiceManagerAPI, which keeps the
// shape of the service manager's calls: open the manager, open the service
// with an access right, the two-call configuration query (no buffer first,
// ERROR_INSUFFICIENT_BUFFER with the size needed, then a buffer of that
// size), the status query, close. The table does not start or stop
// processes; whoever runs a service records its state and process id (the
// service manager of servicemanager.h does, for a service with a program).
// The keys "binary_path" and "arguments" are written only for a service
// with a program, so a record without them keeps its bytes.
//
//   platform::RegisterService({"OstrevaleZevko", ".\\alice", platform::kServiceRunning, getpid()});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/syserror.h"

namespace platform {

inline constexpr std::string_view kZevkoServiceName = "OstrevaleZevko";

// Current states of SERVICE_STATUS.
enum ServiceStateCode : std::uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// Access rights of the calls below.
inline constexpr std::uint32_t kSCManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;

inline constexpr int kErrorInsufficientBuffer = 122;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorFileCorrupt = 1392;

// ERROR_SERVICE_DOES_NOT_EXIST (1060).
inline const errors::Error ErrServiceDoesNotExist =
    MakeWindowsError(kErrorServiceDoesNotExist, "The specified service does not exist as an installed service.");
// ERROR_INSUFFICIENT_BUFFER (122).
inline const errors::Error ErrInsufficientBuffer =
    MakeWindowsError(kErrorInsufficientBuffer, "The data area passed to a system call is too small.");

struct ServiceRecord {
  std::string name;
  std::string start_name;  // the account the service runs as
  std::uint32_t state = kServiceStopped;
  std::uint32_t process_id = 0;  // 0 while it does not run
  // The service's program and its arguments, for the service manager that
  // starts it (servicemanager.h); empty for a service that runs itself.
  std::string binary_path{};
  std::vector<std::string> arguments{};
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// Creates or replaces the record of record.name. A name that cannot be a
// service name (empty, with "/" or "\", beginning with ".") fails with code
// 123.
errors::Result<void> RegisterService(const ServiceRecord& record);
// The record of name; an unregistered name fails with an error that wraps
// ErrServiceDoesNotExist. A record that does not parse fails with code 1392.
errors::Result<ServiceRecord> ReadServiceRecord(std::string_view name);
// Records a new state and process id of a registered service.
errors::Result<void> SetServiceState(std::string_view name, std::uint32_t state, std::uint32_t process_id);
// Removes the record; an unregistered name wraps ErrServiceDoesNotExist.
errors::Result<void> DeleteService(std::string_view name);
// Every registered service, by name; records that do not read are left out.
errors::Result<std::vector<ServiceRecord>> RegisteredServices();

// The exact bytes of a record, and their strict reading.
std::string EncodeServiceRecord(const ServiceRecord& record);
errors::Result<ServiceRecord> ParseServiceRecord(std::string_view bytes);

// The configuration that the second configuration query gives.
struct ServiceConfig {
  std::string start_name;
};

struct ServiceStatus {
  std::uint32_t current_state = 0;
  std::uint32_t process_id = 0;
};

// An open manager or service, as the calls below hand it around.
struct ServiceHandle {
  std::string service;  // empty for the manager
  std::uint32_t access = 0;
  // The service's configuration as read when it was opened (the
  // realisation's own; others leave it empty): both calls of a
  // configuration query answer from that one read, so the size the first
  // gives is the size the second needs. A handle opened later reads again.
  std::shared_ptr<const ServiceRecord> opened{};
};

struct ServiceManagerAPI {
  // OpenSCManager of the local machine.
  std::function<errors::Result<ServiceHandle>(std::uint32_t access)> open_manager;
  // OpenService; an unregistered service wraps ErrServiceDoesNotExist.
  std::function<errors::Result<ServiceHandle>(const ServiceHandle& manager, std::string_view name,
                                              std::uint32_t access)>
      open_service;
  // QueryServiceConfig with a buffer of buffer_size bytes (0: no buffer),
  // of the configuration the service had when its handle was opened.
  // A buffer smaller than needed fails wrapping ErrInsufficientBuffer and
  // sets bytes_needed; otherwise bytes_needed is the size used.
  std::function<errors::Result<ServiceConfig>(const ServiceHandle& service, std::uint32_t buffer_size,
                                              std::uint32_t& bytes_needed)>
      query_config;
  // QueryServiceStatus: the service's status now.
  std::function<errors::Result<ServiceStatus>(const ServiceHandle& service)> query_status;
  // CloseServiceHandle.
  std::function<errors::Result<void>(const ServiceHandle& handle)> close_handle;
};

// The realisation over the records above.
ServiceManagerAPI LinuxServiceManager();

}  // namespace platform
