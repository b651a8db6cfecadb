// What needs a process of its own: a mount namespace for mount points on
// the way, and executing the held file. No threads run in these suites,
// so the children may do more than async-signal-safe calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "entrypoint/entrypoint.h"
#include "platform/testing/tempdir.h"

namespace entrypoint {
namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;

VerifierOptions Accepting(const fs::path& programFiles) {
  return {.programFiles = [programFiles]() -> errors::Result<fs::path> { return programFiles; },
          .checkSignature = [](const context::Context&, const fs::path&, const std::string&,
                               int) -> errors::Result<void> { return errors::Ok(); }};
}

// Runs body in a child; its exit status, and what it wrote to report.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A mount point (a bind mount, the analogue of a directory junction) is no
// link: the path through it is judged as written.
TEST(MountPoints, AreNotResolved) {
  platform::testing::TempDir dir;
  const fs::path pf = dir / "Program Files";
  fs::create_directories(pf / "Ostrevale/Saxel");
  fs::create_directories(dir / "elsewhere");
  Write(dir / "elsewhere/saxel.exe", "x");
  const fs::path report = dir / "report";
  int status = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "elsewhere").c_str(), (pf / "Ostrevale/Saxel").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kSkipped;
    }
    auto pin = NewWindowsVerifier(Accepting(pf))->Verify(
        context::Context::Background(), {*appdescriptor::Lookup("saxel"), pf / "Ostrevale/Saxel/saxel.exe"});
    Write(report, pin ? "verified" : pin.error().Message());
    return 0;
  });
  if (status == kSkipped) GTEST_SKIP() << "no mount namespace for this user";
  ASSERT_EQ(status, 0);
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "verified");
}

// The held descriptor runs the proven file even once its path names
// another.
TEST(HeldFile, IsWhatRuns) {
  platform::testing::TempDir dir;
  const fs::path pf = dir / "Program Files";
  const fs::path entry = pf / "Ostrevale/Saxel/saxel.exe";
  fs::create_directories(entry.parent_path());
  fs::copy_file("/usr/bin/true", entry);
  auto pin = NewWindowsVerifier(Accepting(pf))->Verify(context::Context::Background(),
                                                       {*appdescriptor::Lookup("saxel"), entry});
  ASSERT_TRUE(pin) << pin.error().Message();
  fs::copy_file("/usr/bin/false", dir / "swap");
  fs::rename(dir / "swap", entry);
  ASSERT_FALSE((*pin)->Recheck());

  const int held = (*pin)->HeldFd();
  int status = InChild([held] {
    char* const argv[] = {const_cast<char*>("saxel.exe"), nullptr};
    char* const envp[] = {nullptr};
    ::syscall(SYS_execveat, held, "", argv, envp, AT_EMPTY_PATH);
    return 126;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace entrypoint
