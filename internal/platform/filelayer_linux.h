// What the file layer's Linux sources share among themselves: the raw
// open, the walk down held folders and the refusal of an unsafe folder.
// Not for other packages: they use files.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/heldfolder.h"

namespace platform::detail {

// One name: not empty, ".", "..", nor holding "/" or NUL.
bool IsSingleComponent(std::string_view name);

// openat, retried on EINTR.
int RawOpenAt(int dirfd, const std::string& name, int flags, mode_t mode);

// A failed open of name in dirfd: when name is a symbolic link the
// failure is reported as ELOOP (a refused link) whatever errno the kernel
// chose (O_DIRECTORY gives ENOTDIR for a link).
int OpenErrno(int dirfd, const std::string& name, int err);

// A read-only open that is no O_PATH one.
bool IsReadOnly(int flags);

// O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
// is cleared at once so that reads behave as usual.
errors::Result<void> ClearNonBlock(int fd, const std::string& path);

// A refusal wrapping ErrUnsafeFolder, typed UnsafeFolder, and cause when given.
errors::Error Unsafe(const std::filesystem::path& folder, UnsafeFolder::Reason reason, std::string detail,
                     std::optional<errors::Error> cause = std::nullopt);

// CheckChainFolder as user applies it.
errors::Result<void> CheckChainFolderOf(int fd, const std::filesystem::path& shown, uid_t user);

// The kernel's protected-links rule, for the links the chain rule follows:
// in a folder that others may write (a sticky /tmp), a link is followed
// only when it is the user's, root's or the folder owner's.
errors::Result<void> CheckLinkInFolder(int dirfd, std::string_view name, const std::filesystem::path& shown,
                                       uid_t user);

enum class Links { kRefuse, kResolve };

struct Walked {
  UniqueFd fd;
  std::filesystem::path path;  // the resolved path (Links::kResolve only)
};

// The rule of one walk: how it treats links, what it makes, what each
// folder must pass.
struct WalkRule {
  Links links = Links::kRefuse;
  // Missing folders are made with it (not at the target of a link that
  // leads nowhere); one that appears meanwhile counts, unless the caller's
  // rule refuses it.
  std::optional<mode_t> create_mode;
  // A folder is made only in one that passes CheckFolderToMakeIn, and a
  // denial there is told as that folder's refusal.
  bool check_make_in = false;
  // The chain rule (Links::kResolve) as this account applies it; the
  // process's own user when not given.
  std::optional<uid_t> as;
  // A walk below a folder the caller holds: its check of each folder, its
  // mode kept exactly, its refusals.
  const FolderRule* caller = nullptr;
};

// Walks the folders of above and then of named one at a time, each opened
// on the held descriptor of the one before (O_PATH: search permission
// suffices), the last opened again with last_flags.
//
// Links::kRefuse opens every component with O_NOFOLLOW, from "/" or the
// working folder. Links::kResolve walks from "/" (a relative path is
// taken from the working folder), reads each link met in above and walks
// its target in its place, ".." included, as the kernel would; a link in
// named is refused. Every folder of the resolved chain, "/" included,
// must pass CheckChainFolder. With held set, the whole chain is given there
// too, the last folder as reopened with last_flags. With record set
// (Links::kResolve), each step is kept there as it was met, seen before it
// was checked, so that a change after the snapshot shows in a replay.
// With stopped set (Links::kRefuse), a component that cannot be opened
// ends the walk instead of failing it: its errno is left there and the
// chain held so far is the result. With from set (Links::kRefuse), the
// walk starts at that held folder, named above in messages, and walks the
// elements of named below it by rule.caller, each failure naming the
// element met: an empty or ".." element is refused where it stands.
errors::Result<Walked> Walk(const std::filesystem::path& above, const std::filesystem::path& named, int last_flags,
                            const WalkRule& rule, std::vector<UniqueFd>* held = nullptr,
                            std::vector<WalkStep>* record = nullptr, int* stopped = nullptr, int from = -1);

}  // namespace platform::detail
