// The operating system below the packages' private files: the effective
// token, the random source and the calls on files that their acceptance
// rules and replacements go through.
//
// Every package that keeps private files (the self-update, the release
// checker) reaches these through the one process-wide table below, so that
// a test can make what Linux never yields: a token with other groups, a
// file whose access list or identity says something else, a write, flush,
// rename or removal that fails. Each package keeps its own rules over the
// answers; the only difference between them that reaches this layer is how
// an access list is read (AccessListForm in filesecurity.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/filesecurity.h"
#include "seam/errors/errors.h"

namespace platform {

// SE_GROUP_OWNER: a token group that may own the objects the token creates.
inline constexpr std::uint32_t kGroupOwnerAttribute = 0x8;

struct TokenGroup {
  std::string sid;
  std::uint32_t attributes = 0;
};

// The effective token of the calling thread: on Linux the effective user
// of the process, with Administrators as a possible owner when elevated.
struct EffectiveToken {
  std::string user;
  std::vector<TokenGroup> groups;
};

// The token's user, then every group of it with the owner attribute, in
// token order.
std::vector<std::string> TokenOwnerSIDs(const EffectiveToken& token);

// The owner-only descriptor of an account: "O:<sid>D:P(A;;GA;;;<sid>)".
std::string OwnerOnlyDescriptor(std::string_view sid);

struct PrivateFileCalls {
  std::function<errors::Result<EffectiveToken>()> effectiveToken;
  // 16 bytes of the cryptographic random source.
  std::function<errors::Result<std::string>()> random16;
  // Kind, link count, identity and size of an open file (Stat).
  std::function<errors::Result<FileInfo>(int fd)> fileInfo;
  // Owner and access list of an open file in the form asked for.
  std::function<errors::Result<FileSecurity>(int fd, AccessListForm form)> security;
  // Opens an existing file for reading; a link at the path is opened
  // itself (O_PATH), never followed. A missing file or folder wraps
  // ErrNotExist.
  std::function<errors::Result<UniqueFd>(const std::filesystem::path&)> openNoFollow;
  std::function<errors::Result<std::string>(int fd)> readAll;
  std::function<errors::Result<FileMapping>(int fd, std::size_t size)> map;
  // Creates name in the held folder as a new file (never opening an
  // existing one: ErrExist) with the security descriptor given in SDDL,
  // open for reading and writing. Only OwnerOnlyDescriptor of the
  // effective user maps onto mode bits (0600); any other is refused.
  std::function<errors::Result<UniqueFd>(int dirfd, std::string_view name, std::string_view sddl)>
      createWithDescriptor;
  // Removes the open file fd at name in the held folder while the name is
  // still that file (Windows' delete disposition).
  std::function<errors::Result<void>(int dirfd, std::string_view name, int fd)> removeOpen;
  std::function<errors::Result<void>(int fd, std::string_view bytes)> write;
  std::function<errors::Result<void>(int fd)> sync;
  // Renames from_name over to_name within the held folder.
  std::function<errors::Result<void>(int dirfd, std::string_view from_name, std::string_view to_name)> replace;
  // Creates the folder and any missing parents (owner-only), gives it held
  // open; links among its folders are followed (MakeFolders).
  std::function<errors::Result<UniqueFd>(const std::filesystem::path&)> makeFolders;
};

// The Linux realisation.
PrivateFileCalls LinuxPrivateFileCalls();
// The process-wide table: the Linux one unless a test replaced it
// (platform/testing/privatefile_seam.h).
PrivateFileCalls CurrentPrivateFileCalls();

}  // namespace platform
