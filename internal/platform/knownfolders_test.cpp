#include "platform/knownfolders.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace platform {
namespace {

// A case whose table lives in a folder of its own and that ends at a failed
// assertion before its last line.
void CaseThatFailsHalfway() {
  platform::testing::TempDir root;
  platform::testing::ScopedKnownFolders folders(
      [&root](KnownFolder) -> errors::Result<std::filesystem::path> { return root.path(); });
  ASSERT_EQ(*GetKnownFolder(KnownFolder::kProgramData), root.path());
  ASSERT_TRUE(false) << "the case ends here";
  FAIL() << "not reached";
}

TEST(ScopedKnownFolders, AFailedCaseLeavesTheTableItFound) {
  auto before = GetKnownFolder(KnownFolder::kProgramData);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FATAL_FAILURE(CaseThatFailsHalfway(), "the case ends here");
  auto after = GetKnownFolder(KnownFolder::kProgramData);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, *before);
}

// The folder of a variable as a user's process of the program gets it
// (as root the environment is not read): answered in a child with that
// environment only, dropped to another account when run as root.
std::string UserFolderOf(KnownFolder folder, const std::vector<std::pair<const char*, std::string>>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    auto found = LinuxKnownFolders()(folder);
    const std::string text = found ? found->string() : found.error().Message();
    if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return text;
}

// A variable written with ".." after a link names the folder beside the
// link's target, as the kernel reads it, not what its text names cleaned.
TEST(LinuxKnownFolders, ReadsAUserFolderWithDotDotAfterALinkAsTheKernelDoes) {
  platform::testing::TempDir dir;
  const std::filesystem::path t = std::filesystem::canonical(dir.path());
  std::filesystem::permissions(t, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                      std::filesystem::perms::others_exec);
  std::filesystem::create_directories(t / "real/inner");
  std::filesystem::create_directory_symlink(t / "real/inner", t / "link");
  struct Case {
    KnownFolder folder;
    std::vector<std::pair<const char*, std::string>> env;
    std::filesystem::path read;
  } cases[] = {
      {KnownFolder::kRoamingAppData, {{"XDG_CONFIG_HOME", (t / "link/../config").string()}}, t / "real/config"},
      {KnownFolder::kLocalAppData, {{"XDG_DATA_HOME", (t / "link/../../data").string()}}, t / "data"},
      {KnownFolder::kRoamingAppData, {{"HOME", (t / "link/..").string()}}, t / "real/.config"},
      {KnownFolder::kRoamingAppData, {{"XDG_CONFIG_HOME", (t / "link/config").string()}}, t / "link/config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserFolderOf(c.folder, c.env), c.read.string()) << c.env.front().second;
  }
}

}  // namespace
}  // namespace platform
