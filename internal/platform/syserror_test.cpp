/*
 * Checks how an errno, together with the kind of call that failed, becomes a Windows error code,
 * and what an error built from the two still answers once wrapped. One test runs a table through
 * the bare translation; the other builds errors with MakeSysError and queries their message,
 * sentinel, errno and code.
 */
#include "platform/syserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(WindowsErrorCode, TranslatesByCall) {
  using platform::Call;
  // The call decides where one errno has several meanings: EEXIST is 80 for kCreateFile but 183
  // for kCreateFolder and kRename.
  struct Case {
    int err;
    Call call;
    int want;
  } cases[] = {
      {ENOENT, Call::kFile, 2},           {ENOTDIR, Call::kFile, 3},        {EACCES, Call::kFile, 5},
      {EPERM, Call::kFile, 5},            {EEXIST, Call::kCreateFile, 80},  {EEXIST, Call::kCreateFolder, 183},
      {EEXIST, Call::kRename, 183},       {EAGAIN, Call::kLock, 33},        {EACCES, Call::kLock, 33},
      {ECONNREFUSED, Call::kPipeConnect, 2}, {ENOENT, Call::kPipeConnect, 2}, {EAGAIN, Call::kPipeConnect, 231},
      {EPIPE, Call::kPipeIO, 109},        {ECONNRESET, Call::kPipeIO, 109}, {ENOTCONN, Call::kPipeIO, 233},
      {ECONNREFUSED, Call::kFile, 1225},  {ENOSPC, Call::kFile, 112},       {ELOOP, Call::kFile, 1921},
      {ENOTEMPTY, Call::kFile, 145},      {EXDEV, Call::kRename, 17},       {EPROTO, Call::kFile, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::WindowsErrorCode(c.err, c.call), c.want) << "errno " << c.err;
  }
}

TEST(MakeSysError, ReadsAsTheFailedCallAndCarriesItsSentinel) {
  auto e = platform::MakeSysError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(errors::Is(e, platform::ErrNotExist));
  EXPECT_EQ(platform::ErrnoOf(errors::Errorf("wrapped: %w", e)), ENOENT);
  EXPECT_EQ(platform::WindowsErrorCodeOf(errors::Errorf("wrapped: %w", e)), 2);
  // An error with no errno in its chain must yield no code.
  EXPECT_FALSE(platform::WindowsErrorCodeOf(errors::New("plain")));

  auto held = platform::MakeSysError("lock", "", EAGAIN, platform::Call::kLock);
  EXPECT_TRUE(errors::Is(held, platform::ErrLockHeld));
  // EACCES from a lock call translates to 33, as EAGAIN does, so it must not match ErrPermission;
  // the same errno from the open below must.
  auto denied = platform::MakeSysError("lock", "", EACCES, platform::Call::kLock);
  EXPECT_FALSE(errors::Is(denied, platform::ErrPermission));
  EXPECT_TRUE(errors::Is(platform::MakeSysError("open", "", EACCES), platform::ErrPermission));
  EXPECT_TRUE(errors::Is(platform::MakeSysError("mkdir", "/a", EEXIST), platform::ErrExist));
}

}  // namespace
