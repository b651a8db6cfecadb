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
