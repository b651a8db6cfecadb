/*
 * Checks the identity functions against the real account databases and host name of the machine
 * running the tests. It therefore needs a password entry for the effective user and a user named
 * root; expected values for the current user are computed at run time.
 */
#include "platform/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/syserror.h"

namespace platform {
namespace {

TEST(IdentityTest, SIDTextsRoundTrip) {
  struct Case {
    std::string_view sid;
    std::optional<uid_t> uid;
  } cases[] = {
      {"S-1-5-18", 0},         {"S-1-22-1-1000", 1000}, {"S-1-22-1-0", std::nullopt},
      {"S-1-22-1-01", std::nullopt}, {"S-1-22-1-", std::nullopt}, {"S-1-22-2-1000", std::nullopt},
      {"S-1-22-1-1000x", std::nullopt}, {"S-1-22-1-99999999999", std::nullopt},
  };
  // The refused texts cover uid 0 in the user form, a leading zero, no digits, a group SID,
  // trailing text and a number beyond 32 bits.
  for (const auto& c : cases) EXPECT_EQ(UIDOfSID(c.sid), c.uid) << c.sid;
  EXPECT_EQ(UserSID(0), "S-1-5-18");
  EXPECT_EQ(UserSID(1000), "S-1-22-1-1000");
  EXPECT_EQ(GroupSID(0), "S-1-22-2-0");
  EXPECT_EQ(UIDOfSID(UserSID(4242)), 4242u);
  EXPECT_EQ(EffectiveUserSID(), UserSID(::geteuid()));
}

TEST(IdentityTest, LookupGivesWindowsAccountTypes) {
  passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  auto computer = ComputerName();
  ASSERT_TRUE(computer) << computer.error().Message();
  ASSERT_FALSE(computer->empty());

  auto user = LookupAccount(self->pw_name);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->sid, UserSID(self->pw_uid));
  EXPECT_EQ(user->type, AccountType::kUser);

  // ComputerName gives upper case, so a lowered copy shows that the prefix is matched without
  // regard to case.
  std::string lowerComputer = *computer;
  for (char& c : lowerComputer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto qualified = LookupAccount(lowerComputer + "\\" + self->pw_name);
  ASSERT_TRUE(qualified) << qualified.error().Message();
  EXPECT_EQ(qualified->sid, user->sid);

  auto system = LookupAccount("nt authority\\system");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->sid, "S-1-5-18");
  EXPECT_EQ(system->type, AccountType::kWellKnownGroup);
  EXPECT_EQ(LookupAccount("BUILTIN\\Administrators")->type, AccountType::kAlias);

  auto group = LookupAccount("root");  // the user wins over the group of the same name
  ASSERT_TRUE(group);
  EXPECT_EQ(group->type, AccountType::kUser);
}

TEST(IdentityTest, UnknownNamesAreNotFound) {
  // The names fail at different steps: the empty one has nothing to look up, the second is in
  // neither database, and "OTHER-PC" and the empty prefix differ from the computer name. "root\"
  // fails whatever the computer is called, since nothing follows the backslash.
  for (std::string_view name : {"", "no-such-account-qv", "OTHER-PC\\root", "\\root", "root\\"}) {
    auto account = LookupAccount(name);
    ASSERT_FALSE(account) << name;
    EXPECT_TRUE(errors::Is(account.error(), ErrAccountNotFound)) << name;
  }
}

}  // namespace
}  // namespace platform
