// Real children of the test process: what EndOwnChildren ends, what it
// kills and what it leaves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webshell/children.h"

extern char** environ;

namespace webshell {
namespace {

// Runs "sh -c script" as a child; own_group puts it in a process group of
// its own. A ready descriptor is the child's descriptor 3.
pid_t Spawn(const std::string& script, bool own_group, int ready = -1) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (ready >= 0) posix_spawn_file_actions_adddup2(&files, ready, 3);
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &files, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

bool Contains(const std::vector<pid_t>& list, pid_t pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}

// How a child ended: the signal that ended it, or 0 while it runs.
int EndingSignal(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(EndOwnChildren, EndsTheChildrenOfItsGroupAndLeavesTheOthers) {
  // "exec" keeps the shell's ignored SIGTERM for sleep itself.
  // The stubborn child says on a pipe when its shell ignores SIGTERM (which
  // sleep then keeps), before the ending may begin.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t polite = Spawn("exec sleep 30", false);
  const pid_t stubborn = Spawn("trap '' TERM; echo >&3; exec 3>&- sleep 30", false, ready[1]);
  close(ready[1]);
  const pid_t detached = Spawn("exec sleep 30", true);
  const pid_t ended = Spawn("exit 0", false);
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(detached, 0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(waitpid(ended, &status, 0), ended);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1) << "the stubborn child ended before it ignored SIGTERM";
  close(ready[0]);

  EndedChildren result = EndOwnChildren(std::chrono::milliseconds(300));

  EXPECT_TRUE(Contains(result.ended, polite));
  EXPECT_TRUE(Contains(result.killed, stubborn));
  EXPECT_FALSE(Contains(result.ended, detached) || Contains(result.killed, detached));
  EXPECT_FALSE(Contains(result.ended, ended) || Contains(result.killed, ended));
  // The children are left for their parent to reap; how they ended shows
  // which signal did it.
  EXPECT_EQ(EndingSignal(polite), SIGTERM);
  EXPECT_EQ(EndingSignal(stubborn), SIGKILL);
  EXPECT_EQ(EndingSignal(detached), 0) << "a child in a group of its own is not ours to end";
  kill(detached, SIGKILL);
  waitpid(detached, &status, 0);
}

TEST(EndOwnChildren, WithoutChildrenReturnsAtOnce) {
  auto begun = std::chrono::steady_clock::now();
  EndedChildren result = EndOwnChildren(std::chrono::seconds(30));
  EXPECT_TRUE(result.ended.empty());
  EXPECT_TRUE(result.killed.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "waited out the grace time";
}

}  // namespace
}  // namespace webshell
