// Who asked for this process to run as root, as the kernel tells it, not as
// its environment says: pkexec (and a set-user-id start alike) leaves the
// process the child of the one that asked, whose real user is the caller's.
// PKEXEC_UID names the same account under pkexec, but any start that keeps
// its caller's environment lets the caller write it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>

namespace platform {

// What a program sends the parent it read the asker from, once read: a
// hand-over start that asked for it (DetachedStart::awaitAsker) keeps that
// parent until then. SIGURG, which any other parent ignores unless it asks
// for it.
inline constexpr int kAskerReadSignal = SIGURG;

// The real user of this process's parent, read from /proc while the parent
// is still the process's parent; empty when it cannot be read or the parent
// ended (the process then belongs to whoever adopted it, not to a caller).
// The parent is then sent kAskerReadSignal.
std::optional<uid_t> AskingAccount();

}  // namespace platform
