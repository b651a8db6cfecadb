// Three looks at the local installation of Zevko that do not speak to it:
// which account Zevko is bound to, compared with the program's effective
// user; whether its service is registered and runs; whether its executables
// are in its Program Files folder. None changes the system or keeps state;
// all may run on several threads at once. A failure always means the
// state is the probe's Unknown.
//
//   auto account = nodehealth::ProbeZevkoAccount(ctx);   // Unknown on failure
//   if (account && *account == nodehealth::ZevkoAccountState::kMatching) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/identity.h"
#include "seam/errors/errors.h"

namespace nodehealth {

enum class ZevkoAccountState : std::uint8_t {
  kUnknown = 0,   // the probe failed
  kUnbound = 1,   // neither the service nor the retained value names an account
  kMatching = 2,  // Zevko's account is the effective user
  kDifferent = 3, // Zevko's account is another user
};

// The names are shared with the probe's launchd platform.
enum class LaunchdState : int {
  kUnknown = 0,
  kAbsent = 1,            // the service "OstrevaleZevko" is not registered
  kLoadedRunning = 2,     // registered and running
  kLoadedNotRunning = 3,  // registered, any other state
};

enum class SoftwareState : int { kUnknown = 0, kAbsent = 1, kPresent = 2 };

inline constexpr std::string_view kRetainedAccountKey = "Software\\Ostrevale\\Zevko";
inline constexpr std::string_view kRetainedAccountValue = "serviceAccount";

// The account probe's view of the system.
struct WindowsAccountAPI {
  // The start name of the service configuration; nullopt when the service
  // is not registered.
  std::function<errors::Result<std::optional<std::string>>()> service_account;
  // The retained account value; nullopt when its key or value is missing.
  std::function<errors::Result<std::optional<std::string>>()> retained_account;
  std::function<errors::Result<platform::Account>(std::string_view name)> lookup_sid;
  // The user SID of the calling thread's effective token.
  std::function<errors::Result<std::string>()> current_sid;
  std::function<errors::Result<std::string>()> computer_name;
};

struct ServiceQueryResult {
  bool registered = false;
  std::uint32_t current_state = 0;
};
using WindowsServiceQuery = std::function<errors::Result<ServiceQueryResult>(const context::Context& ctx)>;

// Runs a command; unused by the Windows service probe, kept for the
// probe's other platform.
struct ExecOutput {
  std::string output;
  int exit_code = 0;
};
using LaunchdExecFunc =
    std::function<errors::Result<ExecOutput>(const context::Context& ctx, const std::string& command,
                                             const std::vector<std::string>& args)>;

// Whether a path exists (following links); false only for a path that is
// not there.
using PathExists = std::function<errors::Result<bool>(const std::filesystem::path& path)>;

errors::Result<ZevkoAccountState> ProbeZevkoAccount(const context::Context& ctx);
errors::Result<LaunchdState> ProbeLaunchd(const context::Context& ctx, const LaunchdExecFunc& exec = {});
errors::Result<SoftwareState> ProbeInstalledSoftware();

// The same logic over given tables.
errors::Result<ZevkoAccountState> ProbeZevkoAccountWith(const WindowsAccountAPI& api, const context::Context& ctx);
errors::Result<LaunchdState> ProbeWindowsServiceWith(const WindowsServiceQuery& query, const context::Context& ctx);
errors::Result<SoftwareState> ProbeSoftwarePaths(const std::vector<std::filesystem::path>& paths,
                                                 const PathExists& exists);

WindowsAccountAPI LiveWindowsAccountAPI();
WindowsServiceQuery LiveWindowsServiceQuery();
PathExists LivePathExists();

}  // namespace nodehealth
