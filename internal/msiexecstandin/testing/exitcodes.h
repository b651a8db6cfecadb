// What the tests expect of the program, written out as Windows documents
// them rather than taken from the program's own constants.
#pragma once

#include <cstdint>

namespace msiexecstandin::testcodes {

// Windows Installer's exit codes, as its callers read them.
inline constexpr int kExitSuccess = 0;                 // ERROR_SUCCESS
inline constexpr int kExitUserCanceled = 1602;         // ERROR_INSTALL_USEREXIT
inline constexpr int kExitInstallFailure = 1603;       // ERROR_INSTALL_FAILURE
inline constexpr int kExitUnknownProduct = 1605;       // ERROR_UNKNOWN_PRODUCT
inline constexpr int kExitAnotherInstallRuns = 1618;   // ERROR_INSTALL_ALREADY_RUNNING
inline constexpr int kExitInvalidCommandLine = 1639;   // ERROR_INVALID_COMMAND_LINE

// The state a running service is recorded with (SERVICE_RUNNING).
inline constexpr std::uint32_t kServiceStateRunning = 4;

}  // namespace msiexecstandin::testcodes
