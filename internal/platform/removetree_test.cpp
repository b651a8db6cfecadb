#include "platform/removetree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

TEST(RemoveTreeAt, RemovesAFileALinkOrNothing) {
  TempDir dir;
  dir.Write("file", "x");
  dir.Write("target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  platform::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"file", "link", "absent"}) {
    auto removed = platform::RemoveTreeAt(fd.get(), name, (dir / name).string());
    EXPECT_TRUE(removed) << name << ": " << removed.error().Message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(dir.Read("target"), "kept");
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(platform::RemoveTreeAt(fd.get(), name, "x")) << name;
}

// Deeper than the folders it keeps open: the ones above are reopened from
// below on the way up.
TEST(RemoveTreeAt, RemovesATreeDeeperThanItsWindowOfOpenFolders) {
  TempDir dir;
  platform::UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdirat(top.get(), "tree", 0700), 0);
  platform::UniqueFd at(::openat(top.get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < 1500; ++level) {
    platform::UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
    at.Reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << level;
  }
  at.Reset();
  auto removed = platform::RemoveTreeAt(top.get(), "tree", (dir / "tree").string());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

}  // namespace
