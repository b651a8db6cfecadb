/*
 * Feeds hand-built owners and access lists to the privacy rules, so no real files or accounts are
 * needed. The tables cover which entries are kept, what the private test accepts and what the
 * administrator-only test accepts. The remaining tests replace the process token to fix the order
 * of the owner sets, the passing on of token errors and the text of the private descriptor. That
 * replacement is process-wide, as is the transaction owner, so both are reset after use.
 */
#include "appupdate/privatesecurity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appupdate/privatefiles.h"
#include "platform/testing/privatefile_seam.h"

namespace {

using platform::FileSecurity;
using platform::SecurityEntry;

constexpr const char* kUser = "S-1-22-1-4242";
constexpr const char* kOther = "S-1-22-1-5151";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

constexpr std::uint8_t kInheritOnly = 0x0B;  // object and container inherit, inherit only

// dacl_kind keeps its default, which stands for a list that is there, even if it has no entries.
FileSecurity Present(std::string owner, std::vector<SecurityEntry> dacl) {
  FileSecurity s;
  s.owner = std::move(owner);
  s.dacl = std::move(dacl);
  return s;
}

// Owner and kind only. The owner is kUser, so a test that trusts another owner has to replace it.
FileSecurity Kind(FileSecurity::DACL kind) {
  FileSecurity s;
  s.owner = kUser;
  s.dacl_kind = kind;
  return s;
}

// The private descriptor of a folder for kUser, as Windows creates it.
std::vector<SecurityEntry> PrivateEntries(std::string user = kUser) {
  // Flags 0x3 lack the inherit-only bit 8, so these entries also apply to the folder itself and
  // are not left out.
  return {{0, 0x3, user, 0x1F01FF}, {0, 0x3, kSystem, 0x1F01FF}, {0, 0x3, kAdmins, 0x1F01FF}};
}

// Takes the list by value, so the base list shared by several cases stays unchanged.
std::vector<SecurityEntry> Plus(std::vector<SecurityEntry> entries, SecurityEntry extra) {
  entries.push_back(std::move(extra));
  return entries;
}

TEST(DaclAllowEntries, KeepsAllowEntriesSkipsDenyAndStopsAtObjectEntries) {
  struct Case {
    const char* name;
    FileSecurity security;
    bool includeInheritOnly;
    std::vector<appupdate::allowEntry> want;
    bool judged;
  };
  // An entry reads type, flags, account, mask. Types 1 to 3 are skipped, while 5 and 9 make the
  // whole list unjudged. The object case wants no entries although an allow entry for kUser comes
  // first: what was gathered is dropped. An empty list is judged, unlike an absent or null one.
  const std::vector<Case> cases = {
      {"allow entries in order", Present(kUser, {{0, 0, kUser, 7}, {0, 0, kSystem, 9}}), false,
       {{kUser, 7}, {kSystem, 9}}, true},
      {"deny, audit and alarm skipped",
       Present(kUser, {{1, 0, kEveryone, 1}, {0, 0, kUser, 7}, {2, 0, kEveryone, 1}, {3, 0, kEveryone, 1}}), false,
       {{kUser, 7}}, true},
      {"inherit-only left out", Present(kUser, {{0, kInheritOnly, kEveryone, 1}, {0, 0, kUser, 7}}), false,
       {{kUser, 7}}, true},
      {"inherit-only asked for", Present(kUser, {{0, kInheritOnly, kEveryone, 1}, {0, 0, kUser, 7}}), true,
       {{kEveryone, 1}, {kUser, 7}}, true},
      {"inheritable but not inherit-only counts", Present(kUser, {{0, 0x3, kEveryone, 1}}), false, {{kEveryone, 1}},
       true},
      {"object entry", Present(kUser, {{0, 0, kUser, 7}, {5, 0, kEveryone, 1}}), false, {}, false},
      {"callback entry", Present(kUser, {{9, 0, kEveryone, 1}}), true, {}, false},
      {"empty list", Present(kUser, {}), false, {}, true},
      {"no list", Kind(FileSecurity::DACL::kAbsent), true, {}, false},
      {"null list", Kind(FileSecurity::DACL::kNull), true, {}, false},
  };
  for (const Case& c : cases) {
    appupdate::allowEntries got = appupdate::daclAllowEntries(c.security, c.includeInheritOnly);
    EXPECT_EQ(got.judged, c.judged) << c.name;
    EXPECT_EQ(got.entries, c.want) << c.name;
  }
}

TEST(PrivateSecurityOK, OwnerAndEveryAllowEntryMustBeTrusted) {
  // kOther, kUsers and kEveryone are left out on purpose; an allow entry for one of them must lead
  // to a refusal.
  const appupdate::sidSet trusted = {kUser, kSystem, kAdmins, kTrustedInstaller};
  struct Case {
    const char* name;
    FileSecurity security;
    bool want;
  };
  // The mask plays no part in this test: 0x80 for another user is refused just as a wider grant
  // would be. Deny entries cannot widen access and inherit-only entries do not apply to the object
  // itself, so both may name Everyone.
  const std::vector<Case> cases = {
      {"the private descriptor", Present(kUser, PrivateEntries()), true},
      {"owned by LocalSystem", Present(kSystem, PrivateEntries()), true},
      {"owned by Administrators", Present(kAdmins, PrivateEntries()), true},
      {"TrustedInstaller owner, LocalSystem and Administrators only",
       Present(kTrustedInstaller, {{0, 0, kSystem, 0x1F01FF}, {0, 0, kAdmins, 0x1F01FF}}), true},
      {"owned by another user", Present(kOther, PrivateEntries()), false},
      {"no owner", Present("", PrivateEntries()), false},
      {"Users may read", Present(kUser, Plus(PrivateEntries(), {0, 0x3, kUsers, 0x120089})), false},
      {"another user may only read attributes", Present(kUser, Plus(PrivateEntries(), {0, 0, kOther, 0x80})), false},
      {"an extra deny entry", Present(kUser, Plus(PrivateEntries(), {1, 0, kEveryone, 0x1F01FF})), true},
      {"an extra inherit-only entry for Everyone",
       Present(kUser, Plus(PrivateEntries(), {0, kInheritOnly, kEveryone, 0x1F01FF})), true},
      {"an object allow entry", Present(kUser, Plus(PrivateEntries(), {5, 0, kUser, 0x1F01FF})), false},
      {"no access list", Kind(FileSecurity::DACL::kAbsent), false},
      {"a null access list", Kind(FileSecurity::DACL::kNull), false},
  };
  for (const Case& c : cases) EXPECT_EQ(appupdate::privateSecurityOK(c.security, trusted), c.want) << c.name;
}

TEST(AdminOnlySecurityOK, OnlyAdministrativeAccountsMayWrite) {
  // The base list passes by itself, so in the cases that add an entry the added one decides.
  const std::vector<SecurityEntry> admins = {{0, 0x3, kSystem, 0x1F01FF}, {0, 0x3, kAdmins, 0x1F01FF}};
  struct Case {
    const char* name;
    FileSecurity security;
    bool want;
  };
  // The two masks for Users differ only in 0x100: 0x1200A9 has no write-capable right, 0x1201A9
  // has one. Inherit-only entries count here, unlike in the private test, so the one with 0x2 is
  // refused.
  const std::vector<Case> cases = {
      {"administrators only", Present(kAdmins, admins), true},
      {"owned by LocalSystem", Present(kSystem, admins), true},
      {"owned by TrustedInstaller", Present(kTrustedInstaller, admins), true},
      {"owned by a user", Present(kUser, admins), false},
      {"Users read and execute", Present(kAdmins, Plus(admins, {0, 0x3, kUsers, 0x1200A9})), true},
      {"Users read, execute and write attributes", Present(kAdmins, Plus(admins, {0, 0x3, kUsers, 0x1201A9})), false},
      {"a user reads", Present(kAdmins, Plus(admins, {0, 0, kUser, 0x120089})), true},
      {"a user may delete", Present(kAdmins, Plus(admins, {0, 0, kUser, 0x10000})), false},
      {"a user may change the access list", Present(kAdmins, Plus(admins, {0, 0, kUser, 0x40000})), false},
      {"a user gets generic write", Present(kAdmins, Plus(admins, {0, 0, kUser, 0x40000000})), false},
      {"a user gets generic all", Present(kAdmins, Plus(admins, {0, 0, kUser, 0x10000000})), false},
      {"an inherit-only write entry counts", Present(kAdmins, Plus(admins, {0, kInheritOnly, kUsers, 0x2})), false},
      {"a deny entry is not looked at", Present(kAdmins, Plus(admins, {1, 0, kUsers, 0x1F01FF})), true},
      {"an object entry", Present(kAdmins, Plus(admins, {5, 0, kAdmins, 0x1})), false},
      {"no access list", [] {
         FileSecurity s = Kind(FileSecurity::DACL::kAbsent);
         // Kind makes kUser the owner, which would be refused before the list is looked at. With
         // kAdmins the kind of list decides.
         s.owner = kAdmins;
         return s;
       }(), false},
      {"a null access list", [] {
         FileSecurity s = Kind(FileSecurity::DACL::kNull);
         // The owner is replaced for the same reason as in the case above.
         s.owner = kAdmins;
         return s;
       }(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(appupdate::adminOnlySecurityOK(c.security), c.want) << c.name;
}

TEST(SidIn, EmptyNeverMatches) {
  EXPECT_TRUE(appupdate::sidIn({kUser, kSystem}, kSystem));
  EXPECT_FALSE(appupdate::sidIn({kUser, kSystem}, kOther));
  // An empty account must not match even an empty member, or an object without a known owner could
  // pass as trusted.
  EXPECT_FALSE(appupdate::sidIn({kUser, ""}, ""));
  EXPECT_FALSE(appupdate::sidIn({}, kUser));
}

// Puts the real table back on every way out of a test.
class FakeToken {
 public:
  FakeToken(std::string user, std::vector<std::string> ownerGroups) {
    platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
    // Captures copies, since the table keeps this call after the constructor's arguments are gone.
    table.effectiveToken = [user, ownerGroups]() -> errors::Result<platform::EffectiveToken> {
      platform::EffectiveToken token{user, {}};
      // Each group carries the owner attribute, because tokenOwnerSIDs takes only groups that may
      // be assigned as owner.
      for (const std::string& group : ownerGroups) token.groups.push_back({group, platform::kGroupOwnerAttribute});
      return token;
    };
    previous_ = platform::testing::SetPrivateFileCalls(std::move(table));
  }
  ~FakeToken() {
    platform::testing::SetPrivateFileCalls(std::move(previous_));
    // Cleared here too, so a test that sets the owner cannot affect the next one.
    appupdate::setTransactionOwner("");
  }

 private:
  platform::PrivateFileCalls previous_;
};

TEST(OwnerSets, TokenThenAdministrativeThenTheTransactionOwner) {
  FakeToken token(kSystem, {kAdmins});
  EXPECT_EQ(appupdate::tokenOwnerSIDs().value(), (appupdate::sidSet{kSystem, kAdmins}));
  // LocalSystem and Administrators appear twice, once from the token and once from the fixed set:
  // the sets are joined in order, without removing duplicates.
  EXPECT_EQ(appupdate::trustedPrivateOwners().value(),
            (appupdate::sidSet{kSystem, kAdmins, kSystem, kAdmins, kTrustedInstaller}));
  appupdate::setTransactionOwner(kUser);
  EXPECT_EQ(appupdate::trustedPrivateOwners().value(),
            (appupdate::sidSet{kSystem, kAdmins, kSystem, kAdmins, kTrustedInstaller, kUser}));
  // Neither the token nor the transaction owner set above may enter this set.
  EXPECT_EQ(appupdate::trustedStateOwners(), (appupdate::sidSet{kSystem, kAdmins, kTrustedInstaller}));
}

TEST(OwnerSets, AFailingTokenFailsTheSets) {
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  // Kept in a variable so that the checks below can recognise this very error after it has passed
  // through the calls.
  const errors::Error broken = errors::New("token unreadable");
  table.effectiveToken = [broken]() -> errors::Result<platform::EffectiveToken> { return broken; };
  auto previous = platform::testing::SetPrivateFileCalls(std::move(table));
  auto owners = appupdate::trustedPrivateOwners();
  auto sddl = appupdate::privateSDDL(true);
  // Both results are taken before the real table returns, and the assertions come after it, so a
  // failed one cannot leave the broken token in place for other tests.
  platform::testing::SetPrivateFileCalls(std::move(previous));
  ASSERT_FALSE(owners);
  EXPECT_TRUE(errors::Is(owners.error(), broken));
  ASSERT_FALSE(sddl);
  EXPECT_TRUE(errors::Is(sddl.error(), broken));
}

TEST(PrivateSDDL, FoldersInheritFilesDoNot) {
  // No owner groups are needed: the descriptor uses only the token's user.
  FakeToken token(kUser, {});
  EXPECT_EQ(appupdate::privateSDDL(true).value(),
            "O:S-1-22-1-4242D:P(A;OICI;FA;;;S-1-22-1-4242)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // For a file the inheritance field is empty, but its semicolons stay, since the fields are told
  // apart by position.
  EXPECT_EQ(appupdate::privateSDDL(false).value(), "O:S-1-22-1-4242D:P(A;;FA;;;S-1-22-1-4242)(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace
