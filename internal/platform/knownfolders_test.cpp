#include "platform/knownfolders.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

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
