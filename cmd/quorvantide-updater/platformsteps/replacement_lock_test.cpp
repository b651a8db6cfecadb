// The replacement lock between real processes, on a machine state under a
// temporary machine root.
#include "platformsteps/replacement_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

extern char** environ;

namespace platformsteps {
namespace {

namespace fs = std::filesystem;

// The lock holder, started with pipes on its standard input and output.
struct Holder {
  pid_t pid = -1;
  int in = -1;   // closing it lets the holder end
  int out = -1;  // its first line

  static Holder Start() {
    int toChild[2], fromChild[2];
    // With O_CLOEXEC the holder keeps just the copies made on 0 and 1. Were it to inherit the
    // write end of its own input, closing that end here would not give it an end of file.
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    Holder h;
    char* argv[] = {const_cast<char*>(LOCK_HOLDER), nullptr};
    EXPECT_EQ(::posix_spawn(&h.pid, LOCK_HOLDER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    h.in = toChild[1];
    h.out = fromChild[0];
    return h;
  }
  // Blocks until the holder has written its first line.
  std::string Line() const {
    // Start closed this process's copy of the write end, so a holder that dies without a line
    // gives an empty string and not an endless wait.
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int End(bool kill) {
    // The parameter hides the function of the same name, hence the "::". Without the kill, closing
    // the input below is what ends the holder.
    if (kill) ::kill(pid, SIGKILL);
    ::close(in);
    ::close(out);
    // Waiting until the process is gone means its descriptors are closed too, so the caller can
    // try the lock straight after End.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

class ReplacementLockTest : public ::testing::Test {
 protected:
  // The variable must be set before a holder starts: children inherit it through environ and so
  // use the same lock file as this process.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    ::setenv("QUORVANTIDE_MACHINE_ROOT", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUORVANTIDE_MACHINE_ROOT"); }
  fs::path LockFile() const { return dir_ / "var/lib/quorvantide-machine/updater/replacement.lock"; }

  platform::testing::TempDir dir_;
};

TEST_F(ReplacementLockTest, OneUpdaterAtATimeAcrossProcesses) {
  auto holder = Holder::Start();
  // The line is the signal that the lock is taken; trying before it has been read would race with
  // the holder.
  ASSERT_EQ(holder.Line(), "held");

  // This process and a second real one are refused at once.
  auto here = AcquireReplacementLock();
  ASSERT_FALSE(here);
  EXPECT_TRUE(errors::Is(here.error(), ErrReplacementActive)) << here.error().Message();
  auto second = platform::RunProcess(context::Context::Background(), LOCK_HOLDER, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_EQ(second->output, "quorvantide-updater: another replacement is active\n");

  // An updater that ends, or is killed, leaves the lock free.
  holder.End(false);
  auto mine = AcquireReplacementLock();
  ASSERT_TRUE(mine) << mine.error().Message();
  // Released explicitly, since the next holder must be able to take the lock while this object
  // still exists.
  EXPECT_TRUE(mine->Close());
  auto killed = Holder::Start();
  ASSERT_EQ(killed.Line(), "held");
  killed.End(true);
  auto again = AcquireReplacementLock();
  ASSERT_TRUE(again) << again.error().Message();

  struct stat st {};
  ASSERT_EQ(::stat(LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask drops the file type bits and keeps the permissions, which must be those given at
  // creation.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(again->Close());
}

TEST_F(ReplacementLockTest, AFileAnotherAccountCouldChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& p) {
         // The mode is set after creation because the umask would take write bits from a new file.
         std::ofstream(p) << "";
         ::chmod(p.c_str(), 0666);
       }},
      {"a link", [this](const fs::path& p) {
         // The link leads to a regular file of this same account, so it is the link that the case
         // puts to the test.
         std::ofstream(dir_ / "elsewhere") << "";
         fs::create_symlink(dir_ / "elsewhere", p);
       }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh folder; what the previous one left at the path would get in
    // the way, as a link cannot be created over it.
    fs::remove_all(LockFile().parent_path());
    fs::create_directories(LockFile().parent_path());
    c.prepare(LockFile());
    auto lock = AcquireReplacementLock();
    ASSERT_FALSE(lock) << c.name;
    // An unacceptable file must not pass for a busy updater, which would suggest that trying again
    // later helps.
    EXPECT_FALSE(errors::Is(lock.error(), ErrReplacementActive)) << c.name;
  }
}

}  // namespace
}  // namespace platformsteps
