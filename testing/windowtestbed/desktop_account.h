// A desktop account of the console run's machine: an ordinary account that
// the testbed (root) makes for its run in a mount namespace of its own, as
// the account a user signs in with. Its entry is in /etc/passwd and
// /etc/group there and nowhere else: an overlay over /etc whose upper layer
// is the namespace's own, which no rename of the computer's account files
// detaches (without overlayfs the account is refused, not made another
// way); its home lies in the machine's folder and is kept with it, so the
// program's per-user state never touches a real home. The system's trust
// store in that layer holds the machine's signing authorities too, as a
// Windows test machine holds a test root.
//
//   TRY(windowtestbed::EnterOwnMountNamespace());        // before any thread
//   auto account = TRY(windowtestbed::MakeDesktopAccount(folder / "home/account"));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "seam/errors/errors.h"

namespace windowtestbed {

inline constexpr const char* kDesktopAccountName = "qvtry";

struct DesktopAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};

// A mount namespace of the process's own, whose mounts reach no other.
errors::Result<void> EnterOwnMountNamespace();

// Makes the account with its home at home (kept: its id stays the one the
// home's owner has, where no account of the system has it and no other run
// holds it). The id is held until the process ends; what a run that ended
// without its clean-up left running under it is ended first.
errors::Result<DesktopAccount> MakeDesktopAccount(const std::filesystem::path& home);

// Ends every process left running as the owner of home, an account of a
// machine's run (an id of the range no account of the computer has),
// unless another run holds that id now.
void EndLeftAccount(const std::filesystem::path& home);

// Ends every process of the run's own account (its id held by this run).
void EndEveryProcessOf(const DesktopAccount& account);

// The system's trust store with store's certificates, in this namespace.
errors::Result<void> PutTrustStore(const std::filesystem::path& store);

// Whether the account can reach (search down to and read) every path.
bool CanReach(const DesktopAccount& account, const std::vector<std::filesystem::path>& paths);

}  // namespace windowtestbed
