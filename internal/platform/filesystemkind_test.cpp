/*
 * Checks the classification of file systems by their statfs magic and the detection of mount
 * roots. The magic table is tested with plain numbers first and then through a real descriptor,
 * while mount roots are tested on paths found on a running Linux system and in a temporary folder.
 */
#include "platform/filesystemkind.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fd.h"
#include "platform/testing/tempdir.h"

using platform::testing::TempDir;

namespace {

// Near misses count as much as hits: 9P (0x01021997) and tmpfs (0x01021994) differ only in the
// last digit. Magics with the top bit set are cast because a 32-bit long would hold them as
// negative; the function compares the low 32 bits only.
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
  // O_PATH is enough for fstatfs. The expectation below holds when the temporary directory is on a
  // local file system; on NFS or FUSE the answer would be true.
  platform::UniqueFd fd(::open(dir.path().c_str(), O_PATH | O_CLOEXEC));
  auto network = platform::OnNetworkFileSystem(fd.get());
  ASSERT_TRUE(network) << network.error().Message();
  EXPECT_FALSE(*network);
}

TEST(IsMountRoot, TellsTheRootOfAMountFromAFolderOnIt) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  struct Case {
    std::filesystem::path path;
    bool root;
  } cases[] = {
      {"/", true},
      {"/proc", true},
      {"/proc/1", false},
      {dir.path(), false},
      {dir.path() / "sub", false},
  };
  for (const auto& c : cases) {
    // O_NOFOLLOW keeps the question on the named path itself. /proc is where a file system is
    // mounted, while /proc/1 is an ordinary folder inside it and must give false.
    platform::UniqueFd fd(::open(c.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(fd) << c.path;
    auto root = platform::IsMountRoot(fd.get());
    ASSERT_TRUE(root) << c.path << ": " << root.error().Message();
    EXPECT_EQ(*root, c.root) << c.path;
  }
}

}  // namespace
