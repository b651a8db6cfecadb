/*
 * Checks the lock functions on a real file in a temporary folder. Conflicts arise only between
 * separate open file descriptions, so the tests open the file once for each party, even within one
 * thread. They cover refusal, sharing, release by unlock and by close, a second process, the
 * question that takes no lock, and waiting.
 */
#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"
#include "testsupport/waits.h"

using platform::LockMode;
using platform::testing::TempDir;

namespace {

// Each Open gives a new description of the same file, which makes its holder a separate party to
// the locks.
class FileLock : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("onboarding.lock", ""); }
  platform::UniqueFd Open() {
    auto fd = platform::OpenFileNoFollow(dir_ / "onboarding.lock", O_RDWR);
    EXPECT_TRUE(fd);
    // After a failed open the test goes on with an invalid descriptor, so later lock calls fail
    // instead of reading an empty result.
    return fd ? std::move(*fd) : platform::UniqueFd();
  }
  TempDir dir_;
};

TEST_F(FileLock, AHeldLockIsItsOwnError) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(platform::TryLockRange(a.get(), LockMode::kExclusive, 0, 1));
  for (LockMode mode : {LockMode::kExclusive, LockMode::kShared}) {
    auto refused = platform::TryLockRange(b.get(), mode, 0, 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), platform::ErrLockHeld));
    EXPECT_FALSE(errors::Is(refused.error(), platform::ErrPermission));
    EXPECT_EQ(platform::WindowsErrorCodeOf(refused.error()), 33);
  }
  // Another byte is free; the same description may lock again.
  EXPECT_TRUE(platform::TryLockRange(b.get(), LockMode::kExclusive, 1, 1));
  // A description does not conflict with itself: asking again replaces its own lock.
  EXPECT_TRUE(platform::TryLockRange(a.get(), LockMode::kExclusive, 0, 1));
  ASSERT_TRUE(platform::UnlockRange(a.get(), 0, 1));
  EXPECT_TRUE(platform::TryLockRange(b.get(), LockMode::kExclusive, 0, 1));
}

TEST_F(FileLock, SharedLocksCoexist) {
  auto a = Open();
  auto b = Open();
  // Offset 0 with length 0 covers the whole file, which matters here as the file is empty.
  ASSERT_TRUE(platform::TryLockRange(a.get(), LockMode::kShared, 0, 0));
  EXPECT_TRUE(platform::TryLockRange(b.get(), LockMode::kShared, 0, 0));
  auto c = Open();
  EXPECT_TRUE(errors::Is(platform::TryLockRange(c.get(), LockMode::kExclusive, 0, 0).error(), platform::ErrLockHeld));
}

TEST_F(FileLock, ClosingAnotherDescriptorKeepsTheLock) {
  auto holder = Open();
  ASSERT_TRUE(platform::TryLockRange(holder.get(), LockMode::kExclusive, 0, 1));
  {
    auto unrelated = Open();  // a classic POSIX lock would vanish when this closes
  }
  auto contender = Open();
  EXPECT_FALSE(platform::TryLockRange(contender.get(), LockMode::kExclusive, 0, 1));
  // Closes the only descriptor of that description, which releases the lock without an unlock.
  holder.Reset();
  EXPECT_TRUE(platform::TryLockRange(contender.get(), LockMode::kExclusive, 0, 1));
}

TEST_F(FileLock, AnotherProcessSeesTheLock) {
  auto holder = Open();
  ASSERT_TRUE(platform::TryLockRange(holder.get(), LockMode::kExclusive, 0, 1));
  auto answer = testsupport::AnswerInChild([&](std::string&) {
    // The child opens the file itself, since a descriptor inherited from holder would share its
    // description and meet no conflict. It answers 2 when the open fails, 0 when the lock is
    // refused as held, and 1 for any other outcome.
    auto fd = platform::OpenFileNoFollow(dir_ / "onboarding.lock", O_RDWR);
    if (!fd) return 2;
    auto r = platform::TryLockRange(fd->get(), LockMode::kExclusive, 0, 1);
    return !r && errors::Is(r.error(), platform::ErrLockHeld) ? 0 : 1;
  });
  EXPECT_EQ(answer.code, 0);
}

// The test sees locks of other descriptions only, takes nothing, and needs
// no write access for an exclusive question.
TEST_F(FileLock, HeldElsewhereAsksWithoutLocking) {
  auto holder = Open();
  // Opened for reading only: taking an exclusive lock through it would fail, yet asking about one
  // must work.
  auto reader = platform::OpenFileNoFollow(dir_ / "onboarding.lock", O_RDONLY);
  ASSERT_TRUE(reader);
  auto held = [&](int fd, LockMode mode) {
    auto answer = platform::LockHeldElsewhere(fd, mode, 0, 0);
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer && *answer;
  };
  EXPECT_FALSE(held(reader->get(), LockMode::kExclusive)) << "nothing is locked yet";

  ASSERT_TRUE(platform::TryLockRange(holder.get(), LockMode::kShared, 0, 0));
  EXPECT_FALSE(held(reader->get(), LockMode::kShared)) << "a shared lock admits another shared one";
  EXPECT_TRUE(held(reader->get(), LockMode::kExclusive));
  EXPECT_FALSE(held(holder.get(), LockMode::kExclusive)) << "the holder's own lock is no conflict";

  // Turns the holder's shared lock into an exclusive one in place, which works because nobody else
  // holds a lock on the range.
  ASSERT_TRUE(platform::TryLockRange(holder.get(), LockMode::kExclusive, 0, 0));
  EXPECT_TRUE(held(reader->get(), LockMode::kShared));
  auto contender = Open();
  EXPECT_FALSE(platform::TryLockRange(contender.get(), LockMode::kExclusive, 0, 0)) << "the holder still holds it";
  ASSERT_TRUE(platform::UnlockRange(holder.get(), 0, 0));
  EXPECT_FALSE(held(reader->get(), LockMode::kExclusive));
  EXPECT_TRUE(platform::TryLockRange(contender.get(), LockMode::kExclusive, 0, 0)) << "asking left nothing behind";
}

TEST_F(FileLock, LockRangeWaitsForTheHolder) {
  auto holder = Open();
  auto waiter = Open();
  ASSERT_TRUE(platform::TryLockRange(holder.get(), LockMode::kExclusive, 0, 1));
  struct stat st{};
  // The inode number is what LockWaiterOn is given to find the waiting request.
  ASSERT_EQ(::fstat(holder.get(), &st), 0);
  std::atomic<bool> acquired{false};
  // LockRange blocks until the unlock below, so it needs a thread of its own.
  std::thread t([&] {
    EXPECT_TRUE(platform::LockRange(waiter.get(), LockMode::kExclusive, 0, 1));
    acquired = true;
  });
  // The holder lets go only once the waiter's request is queued behind it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return acquired || testsupport::LockWaiterOn(st.st_ino); }));
  // The wait above also ends when acquired is set, so a lock granted too early fails here.
  EXPECT_FALSE(acquired.load()) << "the lock was taken while another held it";
  ASSERT_TRUE(platform::UnlockRange(holder.get(), 0, 1));
  t.join();
  // Read after the join, when the waiter has surely finished.
  EXPECT_TRUE(acquired.load());
}

}  // namespace
