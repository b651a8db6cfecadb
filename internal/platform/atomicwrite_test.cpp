#include "platform/atomicwrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesWholeAndOwnerOnly) {
  TempDir dir;
  dir.Write("catalog-check.json", "old");
  fs::permissions(dir / "catalog-check.json", fs::perms(0644));
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".catalog-check-";
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "catalog-check.json", "new content", options));
  EXPECT_EQ(dir.Read("catalog-check.json"), "new content");
  EXPECT_EQ(fs::status(dir / "catalog-check.json").permissions(), fs::perms(0600));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"catalog-check.json"});

  ASSERT_TRUE(platform::WriteFileAtomic(dir / "fresh", ""));
  EXPECT_EQ(dir.Read("fresh"), "");
}

TEST(WriteFileAtomic, RefusesAFolderReachedThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto result = platform::WriteFileAtomic(dir / "alias/state.json", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), platform::ErrSymlink));
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(WriteFileAtomic, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  dir.Write("victim", "keep");
  fs::create_symlink(dir / "victim", dir / "state.json");
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "state.json", "mine"));
  EXPECT_EQ(dir.Read("victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(dir.Read("state.json"), "mine");
}

TEST(CreateTempAt, GivesUpAfterTheAttemptsAndLeavesTheTarget) {
  TempDir dir;
  dir.Write("target", "old");
  platform::AtomicWriteOptions options;
  options.random16 = [] { return errors::Result<std::string>(std::string(16, '\x11')); };
  options.temp_prefix = ".t-";
  dir.Write(".t-" + std::string(32, '1') + ".tmp", "occupied");
  auto result = platform::WriteFileAtomic(dir / "target", "new", options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), platform::ErrExist));
  EXPECT_EQ(dir.Read("target"), "old");

  int calls = 0;
  options.random16 = [&]() -> errors::Result<std::string> {
    if (++calls == 1) return std::string(16, '\x11');
    return std::string(16, '\x22');
  };
  auto folder = platform::OpenFolderNoFollow(dir.path());
  auto temp = platform::CreateTempAt(folder->get(), options);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->name, ".t-" + std::string(32, '2') + ".tmp");
  EXPECT_EQ(calls, 2);

  options.random16 = [] { return errors::Result<std::string>(errors::New("no randomness")); };
  EXPECT_FALSE(platform::CreateTempAt(folder->get(), options));
}

// A reader never sees a partial file while another process replaces it,
// and a writer killed at any moment leaves the old or the new content.
TEST(WriteFileAtomic, ReadersSeeOldOrNewEvenWhenTheWriterIsKilled) {
  TempDir dir;
  const std::size_t size = 256 * 1024;
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "record", std::string(size, 'A')));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) {
      if (!platform::WriteFileAtomic(dir / "record", std::string(size, i % 2 ? 'A' : 'B'))) _exit(1);
    }
  }
  auto check = [&] {
    std::string content = dir.Read("record");
    ASSERT_EQ(content.size(), size);
    ASSERT_TRUE(content.find_first_not_of(content[0]) == std::string::npos);
  };
  for (int i = 0; i < 200; ++i) check();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  check();
}

}  // namespace
