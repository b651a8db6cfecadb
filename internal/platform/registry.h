// Machine-wide registry values (HKEY_LOCAL_MACHINE, 64-bit view), kept as
// files.
//
// One key is one JSON object in the machine-state folder "registry": the
// key "Software\Ostrevale\Zevko" is "HKLM/Software/Ostrevale/Zevko.json",
// its string values JSON strings and its DWORD values JSON integers. Keys
// are looked up letter for letter (the host's rule, unlike Windows).
// Writes replace the key's file atomically; the folder belongs to whoever
// may change machine state, so an unprivileged process reading a root-owned
// machine root reads but cannot write, as on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/syserror.h"

namespace platform {

inline constexpr int kErrorUnsupportedType = 1630;

// ERROR_FILE_NOT_FOUND (2) for a key, and for a value of an existing key.
inline const errors::Error ErrRegistryKeyNotFound = MakeWindowsError(2, "registry: key not found");
inline const errors::Error ErrRegistryValueNotFound = MakeWindowsError(2, "registry: value not found");

// The string value of key (backslash-separated, below HKLM). A missing key
// or value wraps the sentinels above; a value of another type fails with
// code 1630.
errors::Result<std::string> ReadMachineString(std::string_view key, std::string_view value);
// Sets a string value, creating the key.
errors::Result<void> WriteMachineString(std::string_view key, std::string_view value, std::string_view data);
// Deletes a value; a missing key or value wraps the sentinels above.
errors::Result<void> DeleteMachineValue(std::string_view key, std::string_view value);

}  // namespace platform
