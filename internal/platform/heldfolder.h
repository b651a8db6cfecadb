// A folder resolved by the rule for the folders above named files
// (ResolveTrustedFolder), held for a caller that asks for the same folder
// on every call (the machine state on every service query).
//
// The resolution keeps each step of its walk on held descriptors: "/",
// every folder opened and every link read. Holds() replays the walk with
// one fstatat per step: under the same name in the same held folder there
// must still be the same folder (or link), with the same owner, group,
// mode; a folder whose change time moved (names added or removed, an
// access ACL set) is checked again by CheckChainFolder on its held
// descriptor. The held descriptors keep the inodes alive, so an identity
// cannot pass to another file meanwhile. A step that differs means the
// folders changed: the caller resolves afresh, which checks the chain
// again.
//
// Watch() asks the kernel to tell of such a change instead (inotify on
// every folder of the walk, and the mount table): while it has told of
// none, Holds() is one poll; once it has, the walk is replayed as above.
//
//   static std::optional<platform::HeldTrustedFolder> held;
//   if (!held || held->above() != path || !held->Holds()) held = TRY(platform::HeldTrustedFolder::Resolve(path));
//   use(held->path());
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace platform {

namespace detail {

// One step of a resolving walk, as it was met.
struct WalkStep {
  int parent = -1;   // index of the folder step it was met in; -1 for "/"
  std::string name;  // its name there
  UniqueFd fd;       // the folder (O_PATH), or the link itself (O_PATH | O_NOFOLLOW)
  struct stat seen {};
};

}  // namespace detail

class HeldTrustedFolder {
 public:
  // ResolveTrustedFolder(above) (nothing created), kept; above must be
  // absolute, so that the working folder plays no part in the replay.
  static errors::Result<HeldTrustedFolder> Resolve(const std::filesystem::path& above);

  // Whether every step of the walk still stands as it was met; a folder
  // checked again here is remembered as it is now.
  bool Holds();

  // Has Holds() replay the walk only after the kernel told of a change to
  // one of its folders or to the mounts. False when it cannot tell (no
  // inotify, a folder it may not read or on a network file system, or the
  // walk no longer standing): Holds() then replays on every call. A child
  // forked meanwhile replays on every call too.
  bool Watch();

  const std::filesystem::path& above() const { return above_; }
  // The resolved folder, free of links, "." and "..".
  const std::filesystem::path& path() const { return path_; }
  // That folder, held (O_PATH): the caller opens what it names below it
  // with OpenAt once Holds() said yes.
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path above_;
  std::filesystem::path path_;
  UniqueFd fd_;
  std::vector<detail::WalkStep> steps_;
  UniqueFd changes_;  // inotify, with a watch on every folder of steps_
  UniqueFd mounts_;   // /proc/self/mountinfo
  unsigned forks_ = 0;

  bool Replay();
};

}  // namespace platform
