// The two guards between a path and its deletion by the elevated removal.
//
// CheckPurgeAllowed refuses a purge whose data folders overlap a location
// the app reported as one that must survive: by name (letter case
// ignored, the safe direction), through the deepest existing ancestor of
// either as the kernel reads the path (links followed and ".." taken from
// the folder reached, in the kernel's order), crosswise, by file
// identity (one folder under two names), and, for an overlay, by what it
// is made of (its upper, work and lower folders).
//
// SafeRemove deletes a path only through its verified parent: the path
// must be absolute and clean, on a local file system (a network file
// system is "not on a local drive"), reached from "/" without any link
// (the last element included), not itself the root of a mount (a bind
// mount there is this host's junction), and resolve to itself byte for
// byte; its parent is held open, proven to be the folder its name names,
// and must be owned by root (Administrators, SYSTEM). The tree is then
// deleted relative to the held parent: no link is followed, no mount point
// inside it is entered (mount points above it are allowed), FIFOs and
// devices are never opened, and the absence of the last element is
// checked at the end.
//
//   TRY(appuninstall::CheckPurgeAllowed(purgePaths, protectedLocations));
//   for (const auto& path : purgePaths) TRY(appuninstall::SafeRemove(path));
//
// Refusals carry ErrPurgeProtected (the purge guard), ErrUnsafePath (the
// resolution and owner checks) or errPath (the form); a failed or
// unverified deletion carries no sentinel. Nothing is kept between calls,
// and calls may run at the same time.
#pragma once

#include <string>
#include <vector>

#include "appuninstall/errors.h"
#include "seam/errors/errors.h"

namespace appuninstall {

// Every protected location must be absolute and resolvable ("%w: a
// protected location cannot be resolved" refuses the whole purge when one
// does not exist), then every purge path absolute and overlapping none of
// them. Every error carries ErrPurgeProtected.
errors::Result<void> CheckPurgeAllowed(const std::vector<std::string>& purgePaths,
                                       const std::vector<std::string>& protectedLocations);

// Deletes the path and everything below it through its verified parent. A
// path that does not exist is success and nothing is touched.
errors::Result<void> SafeRemove(const std::string& path);

// Every check of SafeRemove, nothing deleted; a path that does not exist
// passes.
errors::Result<void> CheckRemovable(const std::string& path);

// The form check: non-empty, no NUL, absolute, clean ("/" separators, no
// trailing or doubled separator, no "." or ".."), not "/" itself; else an
// error wrapping errPath.
errors::Result<void> checkRemovalPath(const std::string& path);

// The resolution check of a path that passed checkRemovalPath: true when
// it exists and resolves to itself, false when it (or a folder above it)
// does not exist; an error wrapping ErrUnsafePath for a network file
// system, a link anywhere on the way, a mount root at the last element
// (both "is a reparse point"), an intermediate element that is no folder,
// or a final path other than the path.
errors::Result<bool> checkResolved(const std::string& path);

}  // namespace appuninstall
