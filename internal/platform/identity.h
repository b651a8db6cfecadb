// Windows account identities as this machine has them.
//
// The program compares accounts as SID texts, as the Windows build does. On
// Linux a user is "S-1-22-1-<uid>" and a group "S-1-22-2-<gid>" (the usual
// Unix-to-SID convention); uid 0 is LocalSystem, and an effective uid 0 is an
// elevated token whose Administrators group may own files. Account lookup by
// name gives the Windows account types, so that rules written against
// LookupAccountName hold unchanged. Every package that needs an identity
// takes it from here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace platform {

inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kUsersSID = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";
inline constexpr std::string_view kLocalServiceSID = "S-1-5-19";
inline constexpr std::string_view kNetworkServiceSID = "S-1-5-20";
// NT SERVICE\TrustedInstaller: no account of this machine stands for it, so
// nothing here is ever owned by it.
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// The placeholders of inheritable entries for the owner and the owning
// group of what will be created.
inline constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";
inline constexpr std::string_view kCreatorGroupSID = "S-1-3-1";

// The account types of LookupAccountName (SID_NAME_USE).
enum class AccountType : int {
  kUser = 1,
  kGroup = 2,
  kDomain = 3,
  kAlias = 4,
  kWellKnownGroup = 5,
  kDeletedAccount = 6,
  kInvalid = 7,
  kUnknown = 8,
  kComputer = 9,
};

struct Account {
  std::string sid;
  AccountType type = AccountType::kUnknown;
};

// ERROR_NONE_MAPPED: the name is no account of this machine.
inline const errors::Error ErrAccountNotFound = errors::New("platform: no mapping between account names and security IDs was done");

// The SID text of a user id; uid 0 is LocalSystem.
std::string UserSID(uid_t uid);
// The SID text of a group id.
std::string GroupSID(gid_t gid);
// The user id of a SID text made by UserSID ("S-1-5-18" is uid 0); nullopt
// for any other text.
std::optional<uid_t> UIDOfSID(std::string_view sid);

// Whether gid is the user's private group: uid is not root, the user
// belongs to it (as its primary group or listed), no other account is
// listed in it and no other account has it as its primary group, so that
// write access granted to it reaches no one else. A user or group that
// cannot be read is no private group. Root's group is never one: system
// programs and services run with it.
bool IsPrivateGroupOf(gid_t gid, uid_t uid);

// The SID text of the effective user of this process.
std::string EffectiveUserSID();
// Whether the process runs elevated (effective uid 0).
bool IsElevated();

// Looks an account up by name, as LookupAccountName with no system name:
// "name", "COMPUTER\name" (the computer's own name, letter case ignored) or
// a well-known name ("SYSTEM", "NT AUTHORITY\SYSTEM", "Everyone",
// "BUILTIN\Administrators", ...). Users come from the password database
// (type 1), groups from the group database (type 2). An unknown name fails
// with ErrAccountNotFound (Windows code 1332).
errors::Result<Account> LookupAccount(std::string_view name);

// The computer's name (the host name up to its first dot), upper-cased as
// Windows reports it.
errors::Result<std::string> ComputerName();

}  // namespace platform
