// What a test waits for when it must know that another task is waiting:
// a lock request queued behind a holder (/proc/locks), a thread asleep in
// the kernel (/proc/<tid>/syscall). A test holds its side of a race until
// it sees the other side wait, so that "waits" cannot pass unseen.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::LockWaiterOn(inode); }));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace testsupport {

// Whether a lock request on the file with inode ino waits (/proc/locks
// marks waiters with "->").
bool LockWaiterOn(ino_t ino);

// Whether the task tid (a thread of this process or of another) is
// blocked in the kernel: waiting on a lock, a condition, a join, a sleep,
// a read. A runnable task, even one waiting for a processor, is not.
bool Blocked(pid_t tid);

// Whether tid is blocked in a sleep (nanosleep, clock_nanosleep).
bool Sleeping(pid_t tid);

// Whether every established TCP connection over IPv4 to or from port has
// nothing left to send or to read: what one end wrote, the other has read.
bool TcpQueuesEmpty(int port);

// Asks condition until it holds or limit has passed (a guard against a
// hang only); whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::minutes(1));

}  // namespace testsupport
