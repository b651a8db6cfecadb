// Package-private: owner-private files of the release checker.
//
// A file is trusted only while it is a regular file with one link, not a
// link itself, owned by one of the accepted owners of the effective token
// and (for the cache) granting access to nobody but its owner, LocalSystem
// and the Administrators group. A replacement is created owner-only from the
// start and moved over the target by one rename. These are the checker's own
// acceptance rules; other packages keep theirs. The operating system is
// reached only through the platform's private-file table
// (platform/privatefile.h), which tests replace with fakes. An access list
// is read in the form that keeps every entry the POSIX ACL names, whatever
// it or the mask grants (platform::AccessListForm::kEveryNamedEntry).
#pragma once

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
#include "platform/privatefile.h"
#include "seam/errors/errors.h"

namespace seam::crypto {}

namespace hubupdate {

namespace crypto = ::seam::crypto;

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

// "O:<sid>D:P(A;;GA;;;<sid>)" (platform::OwnerOnlyDescriptor)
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
