/*
 * Checks the access rules for folders, files, principals and paths on values built in memory, so
 * the file system is not touched. The folder cases start from a description that the rule accepts
 * and change one thing, so a failing case points at the rule that moved. The tables judge each
 * description in both modes of its rule and print the case name on a mismatch. The last two tests
 * cover which SIDs a progress principal may carry and how an absolute path must be spelled.
 */
#include "zevkoinstall/security.h"

#include <gtest/gtest.h>

namespace zevkoinstall {
namespace {

constexpr std::string_view kUser = "S-1-22-1-1000";
constexpr std::string_view kOther = "S-1-22-1-2000";
constexpr std::string_view kSystem = "S-1-5-18";
constexpr std::string_view kAdmins = "S-1-5-32-544";
constexpr std::string_view kUsers = "S-1-5-32-545";
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kReadData = 0x1;
constexpr std::uint32_t kWriteData = 0x2;
constexpr std::uint32_t kExecute = 0x20;

// The leading 0 is the entry type for a grant; the tables write other types out by hand (1 denied,
// 2 audit, 5 object, 9 callback).
securityACE allow(std::string_view sid, std::uint32_t mask) { return {0, std::string(sid), mask}; }

// The accepted baseline: owned by the user, protected from inheritance, with grants for the user
// and LocalSystem. Extra entries go after these two, so a case differs from the baseline by its
// extras alone.
securityInfo privateFolder(std::vector<securityACE> extra = {}) {
  securityInfo info{std::string(kUser),
                    std::vector<securityACE>{allow(kUser, kGenericAll), allow(kSystem, kGenericRead)}, kDACLProtected};
  for (auto& e : extra) info.dacl->push_back(e);
  return info;
}

TEST(SecurityRulesTest, FolderTest) {
  struct Case {
    const char* name;
    securityInfo info;
    bool exact;
    bool nonExact;
  };
  securityInfo unprotected = privateFolder();
  unprotected.control = 0;
  securityInfo noOwner = privateFolder();
  noOwner.owner.reset();
  securityInfo noDACL = privateFolder();
  // A missing list is not an empty one: Windows reads a missing list as access for everyone, an
  // empty one as access for nobody.
  noDACL.dacl.reset();
  securityInfo ownedByAdmins = privateFolder();
  ownedByAdmins.owner = std::string(kAdmins);
  securityInfo ownedBySystem = privateFolder();
  ownedBySystem.owner = std::string(kSystem);
  securityInfo ownedByOther = privateFolder();
  ownedByOther.owner = std::string(kOther);
  // Foreign read access is what separates the modes: kOther with 0x1 | 0x20 = 0x21 fails the exact
  // mode and passes the other, while 0x2 (write) fails both. Denied and audit entries do no harm
  // even with kGenericAll for kOther, but object and callback entries fail the folder although
  // they name the user.
  Case cases[] = {
      {"private folder", privateFolder(), true, true},
      {"inherits from its parent", unprotected, false, false},
      {"no owner", noOwner, false, false},
      {"no access list", noDACL, false, false},
      {"owned by Administrators", ownedByAdmins, true, true},
      {"owned by LocalSystem", ownedBySystem, true, true},
      {"owned by another account", ownedByOther, false, false},
      {"another account may read", privateFolder({allow(kOther, kReadData | kExecute)}), false, true},
      {"another account may write", privateFolder({allow(kOther, kWriteData)}), false, false},
      {"Users may read", privateFolder({allow(kUsers, kGenericRead)}), false, true},
      {"Administrators may write", privateFolder({allow(kAdmins, kGenericAll)}), true, true},
      {"denied entry for anyone", privateFolder({{1, std::string(kOther), kGenericAll}}), true, true},
      {"audit entry", privateFolder({{2, std::string(kOther), kGenericAll}}), true, true},
      {"object entry", privateFolder({{5, std::string(kUser), kGenericAll}}), false, false},
      {"callback entry", privateFolder({{9, std::string(kUser), kGenericAll}}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trustedDirectoryRule(c.info, kUser, true), c.exact) << c.name;
    EXPECT_EQ(trustedDirectoryRule(c.info, kUser, false), c.nonExact) << c.name;
  }
}

TEST(SecurityRulesTest, FileTest) {
  struct Case {
    const char* name;
    std::vector<securityACE> dacl;
    bool privateFile;
    bool readOnly;
  };
  // Read-only asks for more than private: the user must be able to read and no grant may allow
  // writing. So the empty list and the one where LocalSystem alone reads are private but not
  // read-only, and a write grant for LocalSystem spoils read-only without spoiling private.
  Case cases[] = {
      {"owner-only", {allow(kUser, kGenericAll)}, true, false},
      {"read-only package", {allow(kUser, kGenericRead), allow(kSystem, kGenericRead)}, true, true},
      {"user reads, LocalSystem writes", {allow(kUser, kReadData), allow(kSystem, kWriteData)}, true, false},
      {"only LocalSystem reads", {allow(kSystem, kGenericRead)}, true, false},
      {"nobody", {}, true, false},
      {"another account reads", {allow(kUser, kReadData), allow(kOther, kReadData)}, false, false},
      {"denied entry skipped", {allow(kUser, kReadData), {1, std::string(kOther), kReadData}}, true, true},
      {"object entry", {allow(kUser, kReadData), {5, std::string(kUser), kReadData}}, false, false},
  };
  for (const auto& c : cases) {
    securityInfo info{std::string(kUser), c.dacl, kDACLProtected};
    EXPECT_EQ(privateOwnedFileRule(info, kUser, false), c.privateFile) << c.name;
    EXPECT_EQ(privateOwnedFileRule(info, kUser, true), c.readOnly) << c.name;
  }
  // The list grants the user read access and nothing else, so the cleared control flag is what
  // makes the rule refuse.
  securityInfo unprotected{std::string(kUser), std::vector<securityACE>{allow(kUser, kReadData)}, 0};
  EXPECT_FALSE(privateOwnedFileRule(unprotected, kUser, false));
}

TEST(SecurityRulesTest, PrincipalMustNameALocalUser) {
  ProgressPrincipal user{std::string(kUser), true};
  ProgressPrincipal system{std::string(kSystem), true};
  EXPECT_EQ(user.parsedSID().value(), 1000u);
  EXPECT_EQ(system.parsedSID().value(), 0u);
  // Three ways to be refused: no SID at all, a good SID with the flag false, and a well-formed SID
  // that names a group. They share one message.
  for (ProgressPrincipal p : {ProgressPrincipal{"", true}, ProgressPrincipal{std::string(kUser), false},
                              ProgressPrincipal{"S-1-5-32-544", true}}) {
    auto parsed = p.parsedSID();
    ASSERT_FALSE(parsed.has_value()) << p.sid;
    EXPECT_EQ(parsed.error().Message(), "progress principal is invalid");
  }
}

TEST(SecurityRulesTest, AbsoluteAndClean) {
  // "/" passes although "/a/" fails for its trailing slash, and a dot inside a name ("b.c") is
  // fine while "." and ".." as whole components are not.
  for (const char* good : {"/", "/a", "/a/b.c"}) EXPECT_TRUE(isAbsoluteAndClean(good)) << good;
  for (const char* bad : {"", "a/b", "/a/", "/a//b", "/a/./b", "/a/../b", "./a"}) {
    EXPECT_FALSE(isAbsoluteAndClean(bad)) << bad;
  }
}

}  // namespace
}  // namespace zevkoinstall
