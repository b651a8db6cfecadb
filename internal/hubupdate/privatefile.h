// Package-private: owner-private files of the release checker.
//
// A file is trusted only while it is a regular file with one link, not a
// link itself, owned by one of the accepted owners of the effective token
// and (for the cache) granting access to nobody but its owner, LocalSystem
// and the Administrators group. A replacement is created owner-only from the
// start and moved over the target by one rename. These are the checker's own
// acceptance rules; other packages keep theirs. The operating system is
// reached only through PrivateFilePlatform, whose Linux realisation lives in
// privatefile_linux.cpp and which tests replace with fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomicwrite.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "seam/errors/errors.h"

namespace seam::crypto {}

namespace hubupdate {

namespace crypto = ::seam::crypto;

// Well-known SIDs of the access rules.
using platform::kAdministratorsSID;
using platform::kEveryoneSID;
using platform::kLocalSystemSID;
// A token group that may own the objects the token creates.
inline constexpr std::uint32_t kSEGroupOwner = 0x8;

struct TokenGroup {
  std::string sid;
  std::uint32_t attributes = 0;
};

// The calling thread's effective token.
struct Token {
  std::string user;
  std::vector<TokenGroup> groups;
};

// Access entry types as a Windows access list numbers them.
inline constexpr int kAccessAllowedACE = 0;
inline constexpr int kAccessDeniedACE = 1;
inline constexpr int kSystemAuditACE = 2;
inline constexpr int kSystemAlarmACE = 3;

struct AccessControlEntry {
  int type = kAccessAllowedACE;
  std::string sid;
};

struct FileSecurity {
  std::string owner;          // empty: the file has no owner
  bool daclPresent = true;    // false: no access list at all
  bool daclNull = false;      // a null access list grants everyone everything
  std::vector<AccessControlEntry> dacl;
};

struct FileStandardInfo {
  enum class Type { kRegular, kDirectory, kReparsePoint, kOther };
  Type type = Type::kRegular;
  std::uint64_t links = 0;
  platform::FileIdentity id;  // volume and file index
  std::int64_t size = 0;
};

// A read-only view of a whole file; unmapped when destroyed.
using FileMapping = platform::FileMapping;

// The checker's table of operating-system calls.
struct PrivateFilePlatform {
  std::function<errors::Result<Token>()> currentEffectiveToken;
  // Opens an existing file for reading; a link at the path is opened
  // itself, never followed. A missing file or folder wraps
  // platform::ErrNotExist.
  std::function<errors::Result<platform::UniqueFd>(const std::filesystem::path&)> openFile;
  std::function<errors::Result<FileStandardInfo>(int fd)> queryFileInformation;
  std::function<errors::Result<FileSecurity>(int fd)> queryFileSecurity;
  std::function<errors::Result<std::string>(int fd)> readFile;
  std::function<errors::Result<FileMapping>(int fd, std::size_t size)> mapFile;
  // Creates name in the held folder as a new file (never opening an
  // existing one: platform::ErrExist) with the security descriptor given in
  // SDDL, open for reading and writing.
  std::function<errors::Result<platform::UniqueFd>(int dirfd, std::string_view name, std::string_view sddl)>
      createWindowsFile;
  // Sets the delete disposition of the open file at name in the held
  // folder: its name goes while it is still that file.
  std::function<errors::Result<void>(int dirfd, std::string_view name, int fd)> setWindowsFileInformation;
  std::function<errors::Result<void>(int fd, std::string_view bytes)> writeFile;
  std::function<errors::Result<void>(int fd)> flushFile;
  // Renames from_name over to_name within the held folder.
  std::function<errors::Result<void>(int dirfd, std::string_view from_name, std::string_view to_name)> renameFile;
  // Creates the folder and any missing parents, gives it held open.
  std::function<errors::Result<platform::UniqueFd>(const std::filesystem::path&)> makeFolders;
  std::function<errors::Result<std::string>(std::size_t)> randomBytes;
};

PrivateFilePlatform LinuxPrivateFilePlatform();
// The process-wide table (the Linux one unless a test replaced it).
const PrivateFilePlatform& privateFiles();
// Replaces the table; gives the previous one. Tests only.
PrivateFilePlatform setPrivateFilePlatform(PrivateFilePlatform table);

// The token's user, then every group of the token with the owner flag.
errors::Result<std::vector<std::string>> ownerSIDs();
errors::Result<std::vector<std::string>> ownerSIDsLocked();
// The file's owner, LocalSystem and Administrators.
std::vector<std::string> permittedSIDs(std::string_view owner);

errors::Result<platform::UniqueFd> openNoFollow(const std::filesystem::path& path);
errors::Result<bool> isOwnedRegularSingleLink(int fd);
errors::Result<bool> isPrivateToOwner(int fd);

// The bytes of a private cache file; nullopt when it does not exist.
errors::Result<std::optional<std::string>> readPrivateRegularFile(const std::filesystem::path& path);

// Maps an owned regular file and hands its bytes to use; afterwards checks
// that the file did not change size while it was used. Open failures are
// returned unchanged.
errors::Result<void> withOwnedRegularFile(const std::filesystem::path& path,
                                          const std::function<errors::Result<void>(std::string_view)>& use);

// An open temporary file in a held folder.
struct PrivateTemp {
  platform::UniqueFd fd;
  int dirfd = -1;  // held by the caller for the temporary file's lifetime
  std::string name;
};

// "O:<sid>D:P(A;;GA;;;<sid>)"
std::string ownerOnlySDDL(std::string_view sid);
// How the platform's atomic write makes, judges, writes and discards the
// checker's temporary files: ".catalog-check-<32 hex>.tmp" created with sddl
// through the table, refused unless private, removed by discardPrivateTemp
// while it is not yet written and flushed and left in place after that.
platform::AtomicWriteOptions privateTempOptions(std::string sddl);
errors::Result<PrivateTemp> createPrivateTemp(int dirfd);
// Deletes and closes the temporary file.
errors::Result<void> discardPrivateTemp(PrivateTemp& temp);

}  // namespace hubupdate
