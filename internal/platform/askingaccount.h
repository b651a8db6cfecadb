// Who asked for this process to run as root. Two witnesses must agree:
// what the prompt says of its caller (pkexec's PKEXEC_UID), and the real
// user of this process's parent as the kernel tells it (pkexec, and a
// set-user-id start alike, leaves the process the child of the one that
// asked). Either alone can mislead: a start that keeps its caller's
// environment lets the caller write PKEXEC_UID, and a process whose parent
// ended belongs to whoever adopted it: init, or a subreaper above it
// (systemd --user is one, above every process of a session, and after su
// in another account's terminal that is the other account's).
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

// What the prompt says of its caller: PKEXEC_UID of this process's
// environment as a user id; empty when unset or not a plain decimal id.
// Read before the environment is sealed (SealElevatedEnvironment drops it).
std::optional<uid_t> PromptsCaller();

// The real user of this process's parent, read from /proc while the parent
// is still the process's parent, when it is the account said names (what
// PromptsCaller read); empty when nothing was said, the two differ, it
// cannot be read or the parent ended meanwhile. The parent, read while it
// was the parent, is then sent kAskerReadSignal.
std::optional<uid_t> AskingAccount(std::optional<uid_t> said);

}  // namespace platform
