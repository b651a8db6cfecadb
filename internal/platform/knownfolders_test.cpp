#include "platform/knownfolders.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The account's own configuration folder comes from the user database
// alone: the variables that move the roaming folder move nothing here.
TEST(AccountConfigFolder, FromTheUserDatabaseWhateverTheEnvironmentSays) {
  const char* saved[] = {std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")};
  const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  ::setenv("HOME", "/elsewhere/home", 1);
  auto own = LinuxKnownFolders()(KnownFolder::kAccountConfig);
  auto root = AccountConfigFolder(0);
  auto unknown = AccountConfigFolder(static_cast<uid_t>(4294967290u));
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "XDG_CONFIG_HOME" : "HOME";
    if (saved[i] != nullptr) {
      ::setenv(name, kept[i].c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, std::filesystem::path("/root/.config"));  // root's home in every Debian user database
  ASSERT_TRUE(own) << own.error().Message();
  if (::geteuid() == 0) {
    EXPECT_EQ(*own, std::filesystem::path("/root/.config"));
  }
  EXPECT_NE(own->string().rfind("/elsewhere", 0), 0u) << *own;
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrFolderUnavailable));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// As root the machine root is taken only where nobody but root could have
// laid it out; a root a user made (handed over by a start that kept the
// user's environment) is ignored and the machine's own "/" counts.
TEST(MachineRootVariable, AsRootOnlyARootOnlyChainCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is the elevated process's";
  platform::testing::TempDir dir;
  const std::filesystem::path users = dir / "users";
  std::filesystem::create_directories(users / "machine");
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((users / "machine").c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  const struct {
    const char* name;
    std::filesystem::path root;
    std::filesystem::path taken;
  } cases[] = {
      {"root's own folder", dir.path(), dir.path()},
      {"a folder still to be made below root's", dir / "new/machine", dir / "new/machine"},
      {"a user's folder", users / "machine", "/"},
      {"a folder still to be made below a user's", users / "machine/new", "/"},
      {"below a folder anybody may write", dir / "open/machine", "/"},
      {"relative", "machine", "/"},
  };
  const char* saved = std::getenv("QUORVANTIDE_MACHINE_ROOT");
  const std::string kept = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", c.root.c_str(), 1);
    EXPECT_EQ(MachineRoot(), c.taken) << c.name;
  }
  if (saved != nullptr) {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", kept.c_str(), 1);
  } else {
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  }
}

}  // namespace
}  // namespace platform
