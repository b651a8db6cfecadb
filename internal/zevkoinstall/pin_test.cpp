/*
 * Runs ExpectedRelease::Validate over a table of version and digest pairs and compares the exact
 * message of each refusal, or expects success where the message is empty.
 */
#include <gtest/gtest.h>

#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall {
namespace {

// A well-formed digest: the lower-case prefix and exactly 64 lower-case hexadecimal digits.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ExpectedRelease, ValidateChecksVersionThenDigest) {
  struct Case {
    std::string version;
    std::string digest;
    std::string error;  // empty: valid
  };
  // Leading zeros pass because the pattern asks only for digits. In the row where both parts are
  // empty the version's message wins, which fixes the order of the checks. Lengths 63 and 65
  // enclose the one allowed length, and the newline rows show that nothing may follow the match.
  const std::vector<Case> cases = {
      {"1.2.3", kDigest, ""},
      {"01.002.3", kDigest, ""},
      {"1.2.3-rc.1", kDigest, ""},
      {"1.2.3+build-7", kDigest, ""},
      {"1.2.3-rc.1+b.2", kDigest, ""},
      {"v1.2.3", kDigest, "zevkoinstall: pinned version \"v1.2.3\" is not a release version"},
      {"1.2", kDigest, "zevkoinstall: pinned version \"1.2\" is not a release version"},
      {"1.2.3-", kDigest, "zevkoinstall: pinned version \"1.2.3-\" is not a release version"},
      {"1.2.3+", kDigest, "zevkoinstall: pinned version \"1.2.3+\" is not a release version"},
      {"1.2.3\n", kDigest, "zevkoinstall: pinned version \"1.2.3\\n\" is not a release version"},
      {" 1.2.3", kDigest, "zevkoinstall: pinned version \" 1.2.3\" is not a release version"},
      {"1.2.3_rc", kDigest, "zevkoinstall: pinned version \"1.2.3_rc\" is not a release version"},
      {"", "", "zevkoinstall: pinned version \"\" is not a release version"},
      {"1.2.3", "sha256:" + std::string(64, 'A'), "zevkoinstall: pinned digest is not a sha256 digest"},
      {"1.2.3", "sha256:" + std::string(63, 'a'), "zevkoinstall: pinned digest is not a sha256 digest"},
      {"1.2.3", "sha256:" + std::string(65, 'a'), "zevkoinstall: pinned digest is not a sha256 digest"},
      {"1.2.3", "SHA256:" + std::string(64, 'a'), "zevkoinstall: pinned digest is not a sha256 digest"},
      {"1.2.3", kDigest + "\n", "zevkoinstall: pinned digest is not a sha256 digest"},
      {"1.2.3", std::string(64, 'a'), "zevkoinstall: pinned digest is not a sha256 digest"},
  };
  for (const Case& c : cases) {
    // Names the row in each failure, since all rows share the same assertions.
    SCOPED_TRACE(c.version + " " + c.digest);
    auto ok = ExpectedRelease{c.version, c.digest}.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      // Fatal, because error() below may be read only from a failed result.
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zevkoinstall
