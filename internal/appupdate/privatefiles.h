// Private files and folders of the self-update.
//
// Only the signed-in user, LocalSystem and Administrators may use them, and
// no link is ever passed on the way to them. Folders and files are created
// owner-only from their first moment (the private descriptors below; on
// Linux mode 0700 and 0600 at creation, owned by the effective user);
// every folder of a path is held open from "/" down while the work is done
// and each step is taken relative to the held folder, so that no component
// can be exchanged in between; an existing file or folder is accepted only
// after its kind, link count, owner and access list were checked on the
// open descriptor. A file created here that fails its checks is removed
// while still open.
//
// On Linux a held folder can still be renamed (nothing like Windows'
// missing delete sharing exists); since every step goes through the held
// descriptors, a rename cannot redirect an operation that is under way.
// "Local volume" is a path that does not begin with exactly two slashes,
// the network-style root that POSIX leaves to the system, as a UNC path
// on Windows.
//
// Windows pins each operation that reads the token to one thread; Linux
// credentials belong to the whole process, so nothing is pinned here.
//
// The operating system is reached through the platform's private-file
// table (platform/privatefile.h); tests replace it to see what Linux cannot
// make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomicwrite.h"
#include "platform/fd.h"
#include "platform/filesecurity.h"
#include "platform/files.h"
#include "platform/privatefile.h"
#include "seam/errors/errors.h"

namespace appupdate {

// The largest file of the self-update: 4 GiB.
inline constexpr std::uint64_t maximumUpdateBytes = 4294967296;

// The refusals, by identity (their texts are the messages).
inline const errors::Error errLocalVolume = errors::New("appupdate: update state requires a local volume");
inline const errors::Error errUpdateDirectoryLinked =
    errors::New("appupdate: update directory is a link or not a directory");
inline const errors::Error errUpdateDirectoryEmpty = errors::New("appupdate: update directory is empty");
inline const errors::Error errUpdateDirectoryNotPrivate =
    errors::New("appupdate: existing update directory is not private");
inline const errors::Error errCreatedFileUnsafe = errors::New("appupdate: created update file is unsafe");
inline const errors::Error errUpdateFileLinked = errors::New("appupdate: update file is linked or not regular");
inline const errors::Error errUpdateFileTooLarge = errors::New("appupdate: update file exceeds its size limit");
inline const errors::Error errUpdateFileNotPrivate = errors::New("appupdate: update file is not private");
inline const errors::Error errNoUniqueTemp = errors::New("appupdate: create unique private temporary file");

// The descriptor text of a private folder or file for the effective user.
errors::Result<std::string> privateSDDL(bool folder);

// The folders of a path, "/" first, each held open.
using heldFolders = std::vector<platform::UniqueFd>;

// Holds every folder from "/" down to path itself (made absolute and clean
// first). With create, missing folders are created private on the way.
errors::Result<heldFolders> holdPrivateParents(const std::filesystem::path& path, bool create);
// Closes the held folders, last first.
void closePrivateParents(heldFolders& held);

// Makes sure that the folder exists (missing folders of the path created
// private) and that it is private.
errors::Result<void> makePrivateDirectory(const std::filesystem::path& path);
// Creates one new private folder in an existing parent; an existing folder
// is an error (wrapping platform::ErrExist).
errors::Result<void> createPrivateDirectory(const std::filesystem::path& path);

// Creates one new private file, open for reading and writing. An existing
// name fails with a path error "create private file" wrapping
// platform::ErrExist and is left untouched.
errors::Result<platform::UniqueFd> createPrivateFile(const std::filesystem::path& path);
// The same in a folder already held; shown names the file in a failure.
errors::Result<platform::UniqueFd> createPrivateFileAt(int dirfd, std::string_view name,
                                                       const std::filesystem::path& shown);

// Creates a new private file named prefix + 32 lower-case hexadecimal
// digits + ".tmp", retrying only on a name collision (100 names).
struct privateTemp {
  platform::UniqueFd file;
  std::filesystem::path path;
};
errors::Result<privateTemp> createPrivateTemp(const std::filesystem::path& folder, std::string_view prefix);
// The same in a folder already held (folder names it in failures); gives
// the new file and its name in that folder.
errors::Result<platform::TempFile> createPrivateTempAt(int dirfd, const std::filesystem::path& folder,
                                                       std::string_view prefix);
// The creation options that createPrivateTempAt uses, for an atomic write
// through platform::WriteFileAtomicAt with private temporary files.
platform::AtomicWriteOptions privateTempOptions(const std::filesystem::path& folder, std::string_view prefix);

// Opens an existing private regular file of at most maximum bytes for
// reading, its parent held meanwhile.
errors::Result<platform::UniqueFd> openPrivateRegularFile(const std::filesystem::path& path, std::uint64_t maximum);
// The checks of an open private file: one link, regular, at most maximum
// bytes, private.
errors::Result<void> privateHandleOK(int fd, std::uint64_t maximum);
// Whether what path names is no link and private; never an error.
bool privateModeOK(const std::filesystem::path& path);

}  // namespace appupdate
