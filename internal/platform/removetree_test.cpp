/*
 * Runs the folder functions against real files in a temporary folder: walking a chain of folders
 * without following links, telling network file systems from local ones, and removing trees. The
 * removal tests hold the parent folder open and pass a name below it, as RemoveTreeAt expects.
 */
#include "platform/removetree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/filesystemkind.h"
#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

TEST(HoldExistingFolderChain, StopsAtTheFirstComponentItCannotHoldAndSaysWhy) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  dir.Write("a/file", "x");
  fs::create_directory_symlink(dir / "a/b", dir / "a/link");
  ::mkfifo((dir / "a/fifo").c_str(), 0600);
  // The path's parts include "/" itself, so /tmp/x has three and base is 2. The chain also holds
  // "/", hence the 1 + base + walked below: for a/b/c that would be 1 + 2 + 3 = 6 descriptors.
  const std::size_t base = std::distance(dir.path().begin(), dir.path().end()) - 1;  // components below "/"
  struct Case {
    const char* name;
    fs::path path;
    int stopped;
    std::size_t walked;  // components held below the temporary folder
  } cases[] = {
      {"every folder there", dir / "a/b/c", 0, 3},
      {"a missing folder", dir / "a/b/missing/deeper", ENOENT, 2},
      {"a link", dir / "a/link/c", ELOOP, 1},
      {"a link at the end", dir / "a/link", ELOOP, 1},
      {"a file", dir / "a/file/below", ENOTDIR, 1},
      {"a FIFO, never opened", dir / "a/fifo", ENOTDIR, 1},
  };
  for (const auto& c : cases) {
    // Stopping early is still a result, not an error: stopped carries the errno and held the
    // folders reached before it.
    auto held = platform::HoldExistingFolderChain(c.path);
    ASSERT_TRUE(held) << c.name << ": " << held.error().Message();
    EXPECT_EQ(held->stopped, c.stopped) << c.name;
    EXPECT_EQ(held->held.size(), 1 + base + c.walked) << c.name;
  }
  auto last = platform::HoldExistingFolderChain(dir / "a/b/c");
  ASSERT_TRUE(last);
  EXPECT_EQ(platform::FinalPath(last->held.back().get())->string(), (dir / "a/b/c").string());
  EXPECT_FALSE(platform::HoldExistingFolderChain("relative/path"));
}

TEST(IsNetworkFileSystemType, KnowsTheNetworkFileSystemsByTheirMagic) {
  struct Case {
    long type;
    bool network;
  } cases[] = {
      {0x6969, true},                     // NFS
      {0x517B, true},                     // SMB
      {static_cast<long>(0xFF534D42), true},  // CIFS
      {static_cast<long>(0xFE534D42), true},  // SMB2
      {0x65735546, true},                 // FUSE, sshfs among them
      {0x01021997, true},                 // 9P
      {0x00C36400, true},                 // Ceph
      {0xEF53, false},                    // ext4
      {0x01021994, false},                // tmpfs
      {0x58465342, false},                // XFS
      {static_cast<long>(0x9123683E), false},  // Btrfs
      {0x794C7630, false},                // overlayfs
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsNetworkFileSystemType(c.type), c.network) << std::hex << c.type;
  TempDir dir;
  platform::UniqueFd fd(::open(dir.path().c_str(), O_PATH | O_CLOEXEC));
  auto network = platform::OnNetworkFileSystem(fd.get());
  ASSERT_TRUE(network) << network.error().Message();
  // The temporary folder is taken to lie on a local file system; on a network mount this
  // expectation fails.
  EXPECT_FALSE(*network);
}

TEST(RemoveTreeAt, RemovesAFileALinkOrNothing) {
  TempDir dir;
  dir.Write("file", "x");
  dir.Write("target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  platform::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"file", "link", "absent"}) {
    auto removed = platform::RemoveTreeAt(fd.get(), name, (dir / name).string());
    EXPECT_TRUE(removed) << name << ": " << removed.error().Message();
    // symlink_status looks at the name itself and does not follow a link, so what is judged is the
    // link and not its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(dir.Read("target"), "kept");
  // None of these is a single name below the held folder, so RemoveTreeAt refuses them before it
  // looks at the disk.
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(platform::RemoveTreeAt(fd.get(), name, "x")) << name;
}

// Deeper than the folders it keeps open: the ones above are reopened from
// below on the way up.
TEST(RemoveTreeAt, RemovesATreeDeeperThanItsWindowOfOpenFolders) {
  TempDir dir;
  platform::UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdirat(top.get(), "tree", 0700), 0);
  platform::UniqueFd at(::openat(top.get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With "tree" the walk gets 1501 folders deep while 256 stay open, so 1245 are closed on the way
  // down and must be reopened through "..". The file in each level gives each listing something to
  // unlink.
  for (int level = 0; level < 1500; ++level) {
    platform::UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
    // The next folder is opened through the old descriptor before Reset closes it, so the test
    // holds one level at a time and needs no long path.
    at.Reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << level;
  }
  at.Reset();
  auto removed = platform::RemoveTreeAt(top.get(), "tree", (dir / "tree").string());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

}  // namespace
