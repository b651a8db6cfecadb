// The private files as another account sees them: a real process of that
// account (setpriv) runs the primitives, so the token they judge by is its
// own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Two ordinary accounts that differ from root and from each other; the numbers are passed on
// directly, also as group ids.
constexpr uid_t kDesktopUser = 4242;
constexpr uid_t kStranger = 5151;

bool CanSwitchAccounts() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// The initial -1 matches none of the exit codes the tests expect, so a probe that could not be
// started cannot pass for a success or a refusal.
struct ProbeRun {
  int exitCode = -1;
  std::string output;
};

ProbeRun AsDesktopUser(const std::string& op, const fs::path& path) {
  const std::string id = std::to_string(kDesktopUser);
  auto run = platform::RunProcess(context::Context::Background(), "/usr/bin/setpriv",
                                  {"--reuid=" + id, "--regid=" + id, "--clear-groups", QV_PROBE_PATH, op, path.string()});
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and a default result follows.
  EXPECT_TRUE(run) << run.error().Message();
  if (!run) return {};
  return {run->exitCode, run->output};
}

void WriteOwned(const fs::path& p, const std::string& content, uid_t uid, mode_t mode) {
  // The unnamed stream is destroyed at the end of this statement, so the content is written out
  // before owner and mode change.
  std::ofstream(p, std::ios::binary) << content;
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  // Set explicitly because the mode at creation depends on the umask.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link in place of the expected file
  // would show.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class PrivateAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to run as another account";
    // The other account must be able to pass through the temporary folder to reach home_, which is
    // then closed to everyone but that account.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.path() / "home";
    fs::create_directory(home_);
    ASSERT_EQ(::chown(home_.c_str(), kDesktopUser, kDesktopUser), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
  }
  platform::testing::TempDir dir_;
  fs::path home_;
};

TEST_F(PrivateAccounts, WhatTheUserCreatesIsTheirsAndPrivate) {
  ProbeRun made = AsDesktopUser("mkdir", home_ / "updates/transactions");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // Neither folder existed before, so the intermediate one has to come out private as well, not
  // just the last.
  for (const fs::path& p : {home_ / "updates", home_ / "updates/transactions"}) {
    struct stat st = StatOf(p);
    EXPECT_EQ(st.st_uid, kDesktopUser) << p;
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
    // those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  ProbeRun created = AsDesktopUser("create", home_ / "updates/record");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  struct stat st = StatOf(home_ / "updates/record");
  EXPECT_EQ(st.st_uid, kDesktopUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ProbeRun read = AsDesktopUser("read", home_ / "updates/record");
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "probe");
}

TEST_F(PrivateAccounts, TheUserTrustsOnlyItselfAndTheSystemAccountsAsOwners) {
  WriteOwned(home_ / "own", "mine", kDesktopUser, 0600);
  WriteOwned(home_ / "system-readable", "system", 0, 0644);
  WriteOwned(home_ / "stranger-readable", "theirs", kStranger, 0644);
  WriteOwned(home_ / "own-readable", "mine", kDesktopUser, 0644);
  WriteOwned(home_ / "stranger-private", "theirs", kStranger, 0600);
  struct Case {
    const char* name;
    int exitCode;
    std::string output;
  };
  // Mode 0644 is refused whoever owns the file, the user and root included, because others can
  // read it. The stranger's 0600 file fails earlier: the kernel denies the open, so the message is
  // a system error instead of the privacy refusal.
  const std::vector<Case> cases = {
      {"own", 0, "mine"},
      {"system-readable", 1, "appupdate: update file is not private"},
      {"stranger-readable", 1, "appupdate: update file is not private"},
      {"own-readable", 1, "appupdate: update file is not private"},
      {"stranger-private", 1, "open " + (home_ / "stranger-private").string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    ProbeRun read = AsDesktopUser("read", home_ / c.name);
    EXPECT_EQ(read.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(read.output, c.output) << c.name;
  }
  // A folder the user keeps that another account may enter is refused too.
  fs::create_directory(home_ / "open");
  ASSERT_EQ(::chown((home_ / "open").c_str(), kDesktopUser, kDesktopUser), 0);
  // 0711 lets others enter but not list the folder, and even that is enough for the refusal. As
  // the folder exists already, the probe's mkdir tests acceptance here, not creation.
  ASSERT_EQ(::chmod((home_ / "open").c_str(), 0711), 0);
  ProbeRun made = AsDesktopUser("mkdir", home_ / "open");
  EXPECT_EQ(made.exitCode, 1);
  EXPECT_EQ(made.output, "appupdate: existing update directory is not private");
}

}  // namespace
