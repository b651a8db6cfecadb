/*
 * Turns Linux users and groups into Windows-style SID texts and account types, reading the
 * password and group databases and the host name. A name lookup tries the fixed table first, then
 * strips a computer prefix, then asks for a user and last for a group, and each hit is rendered by
 * the same SID functions. The private-group check stands apart: it walks the whole password
 * database, whose position belongs to the process, so one mutex guards each walk.
 */
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/lookupscope.h"
#include "platform/syserror.h"

namespace platform {

namespace {

constexpr std::string_view kUserPrefix = "S-1-22-1-";
constexpr std::string_view kGroupPrefix = "S-1-22-2-";

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Only ASCII letters fold; other bytes, such as those of UTF-8 accented letters, must match
// exactly, and the locale plays no part.
bool equalFoldASCII(std::string_view a, std::string_view b) { return asciiUpper(a) == asciiUpper(b); }

struct WellKnown {
  std::string_view name;
  std::string_view sid;
  AccountType type;
};

// Names as LookupAccountName accepts them, with and without their domain.
constexpr std::array kWellKnown = {
    WellKnown{"SYSTEM", kLocalSystemSID, AccountType::kWellKnownGroup},
    WellKnown{"NT AUTHORITY\\SYSTEM", kLocalSystemSID, AccountType::kWellKnownGroup},
    WellKnown{"LOCAL SERVICE", kLocalServiceSID, AccountType::kWellKnownGroup},
    WellKnown{"NT AUTHORITY\\LOCAL SERVICE", kLocalServiceSID, AccountType::kWellKnownGroup},
    WellKnown{"NETWORK SERVICE", kNetworkServiceSID, AccountType::kWellKnownGroup},
    WellKnown{"NT AUTHORITY\\NETWORK SERVICE", kNetworkServiceSID, AccountType::kWellKnownGroup},
    WellKnown{"Everyone", kEveryoneSID, AccountType::kWellKnownGroup},
    WellKnown{"Administrators", kAdministratorsSID, AccountType::kAlias},
    WellKnown{"BUILTIN\\Administrators", kAdministratorsSID, AccountType::kAlias},
    WellKnown{"Users", kUsersSID, AccountType::kAlias},
    WellKnown{"BUILTIN\\Users", kUsersSID, AccountType::kAlias},
};

errors::Error notFound(std::string_view name) {
  return errors::Errorf("lookup account %q: %w", std::string(name), ErrAccountNotFound);
}

std::optional<Account> lookupUser(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A name that is absent makes getpwnam_r return 0 and leave found null, so the return code alone
  // does not tell a hit from a miss.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{UserSID(found->pw_uid), AccountType::kUser};
}

std::optional<Account> lookupGroup(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{GroupSID(found->gr_gid), AccountType::kGroup};
}

// The password database is walked with getpwent_r, whose position is
// shared by the whole process.
std::mutex passwdWalkMu;

}  // namespace

// The single lookups come first and the full walk last, so most refusals cost little. Every doubt,
// such as a failed read or an unknown id, answers false.
bool IsPrivateGroupOf(gid_t gid, uid_t uid) {
  if (uid == 0) return false;
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* foundUser = nullptr;
  int rc;
  // ERANGE means the strings of the entry did not fit; the buffer doubles, 16384 to 32768 and so
  // on, until they do.
  while ((rc = ::getpwuid_r(uid, &user, buffer.data(), buffer.size(), &foundUser)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || foundUser == nullptr) return false;
  // Copied because pw_name points into buffer, which the group lookup below overwrites and may
  // reallocate.
  const std::string name = user.pw_name;
  const bool primary = user.pw_gid == gid;

  group entry{};
  group* foundGroup = nullptr;
  while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &foundGroup)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || foundGroup == nullptr) return false;
  bool listed = false;
  // One listed member with another name settles it. An empty list passes here, since a primary
  // group usually does not list its own user.
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
    listed = true;
  }
  if (!primary && !listed) return false;

  // Held until return, so that a second caller cannot rewind or advance the walk midway.
  std::lock_guard lock(passwdWalkMu);
  ::setpwent();
  bool shared = false;
  passwd other{};
  passwd* next = nullptr;
  while (true) {
    rc = ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || next == nullptr) break;
    // The member list does not show accounts that have gid as their primary group, hence the walk.
    // Entries with the same uid are the same identity and do not count as sharing.
    if (other.pw_uid != uid && other.pw_gid == gid) {
      shared = true;
      break;
    }
  }
  // A walk that ended on an error has not seen every account.
  const bool complete = shared || rc == ENOENT || (rc == 0 && next == nullptr);
  ::endpwent();
  // An unfinished walk proves nothing about the accounts it did not reach, so it also gives false.
  return complete && !shared;
}

std::string UserSID(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystemSID);
  return std::string(kUserPrefix) + std::to_string(uid);
}

std::string GroupSID(gid_t gid) { return std::string(kGroupPrefix) + std::to_string(gid); }

// Accepts exactly one text per uid, so comparing texts is the same as comparing users.
std::optional<uid_t> UIDOfSID(std::string_view sid) {
  if (sid == kLocalSystemSID) return 0;
  if (!sid.starts_with(kUserPrefix)) return std::nullopt;
  std::string_view digits = sid.substr(kUserPrefix.size());
  // Refuses leading zeros: "01" stops here, while a lone "0" goes on and is refused below as value
  // 0, because uid 0 has only the LocalSystem text.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "1000x" parses to 1000 but leaves end before the x, and 99999999999 does not fit 32 bits and
  // sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::string EffectiveUserSID() { return UserSID(::geteuid()); }

bool IsElevated() { return ::geteuid() == 0; }

errors::Result<std::string> ComputerName() {
  std::array<char, 256> buffer{};
  // One byte less than the array is offered, so the last zero stays as terminator even if the name
  // is cut off.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return MakeSysError("gethostname", "", errno);
  std::string_view host(buffer.data());
  // Without a dot, find gives npos and the whole name is kept; "pc7.lan" becomes "PC7".
  host = host.substr(0, host.find('.'));
  return asciiUpper(host);
}

namespace {

errors::Result<Account> lookupAccount(std::string_view name) {
  for (const auto& known : kWellKnown) {
    // Runs before any split at the backslash, so "BUILTIN\Users" is not measured against the
    // computer name, and a local group called "users" yields the alias, not its gid.
    if (equalFoldASCII(known.name, name)) return Account{std::string(known.sid), known.type};
  }
  std::string_view bare = name;
  if (auto slash = name.find('\\'); slash != std::string_view::npos) {
    auto computer = ComputerName();
    if (!computer || !equalFoldASCII(name.substr(0, slash), *computer)) return notFound(name);
    bare = name.substr(slash + 1);
  }
  if (bare.empty()) return notFound(name);
  std::string key(bare);
  // Users go first, so a name that is both a user and a group gives the user.
  if (auto user = lookupUser(key)) return *user;
  if (auto grp = lookupGroup(key)) return *grp;
  return notFound(name);
}

}  // namespace

errors::Result<Account> LookupAccount(std::string_view name) {
  return LookupScope::Answer(&LookupScope::accounts, name, lookupAccount);
}

}  // namespace platform
