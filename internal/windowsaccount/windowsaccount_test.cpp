/*
 * Runs LookupNameWithComputer over tables of account names, with small lambdas as the source of
 * the computer name, so that the results do not depend on the machine. One test covers the forms
 * that succeed, the other compares failure messages and then looks into the error chain.
 */
#include "windowsaccount/windowsaccount.h"

#include <gtest/gtest.h>

namespace {

TEST(LookupNameWithComputer, Forms) {
  struct Case {
    const char* account;
    const char* want;
  };
  // ".alice" has no backslash after the full stop, so the prefix does not match and the text
  // passes unchanged.
  const Case cases[] = {
      {".\\alice", "PC-7\\alice"},
      {"  .\\alice\t\n", "PC-7\\alice"},
      {".\\CORP\\alice", "CORP\\alice"},
      {"CORP\\alice", "CORP\\alice"},
      {" LocalSystem ", "LocalSystem"},
      {"alice@corp.example", "alice@corp.example"},
      {".\\Alice", "PC-7\\Alice"},
      {".alice", ".alice"},
  };
  for (const auto& c : cases) {
    auto got = windowsaccount::LookupNameWithComputer(c.account, [] { return errors::Result<std::string>("PC-7"); });
    ASSERT_TRUE(got) << c.account << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.account;
  }
}

TEST(LookupNameWithComputer, Failures) {
  auto boom = errors::New("no host name");
  struct Case {
    const char* what;
    const char* account;
    windowsaccount::ComputerNameFunc computer;
    std::string want;
  };
  const Case cases[] = {
      {"bare prefix", " .\\ ", [] { return errors::Result<std::string>("PC-7"); },
       "windowsaccount: local account name is empty"},
      {"empty computer name", ".\\alice", [] { return errors::Result<std::string>(""); },
       "resolve local computer name: empty name"},
      {"computer name fails", ".\\alice", [boom] { return errors::Result<std::string>(boom); },
       "resolve local computer name: no host name"},
  };
  for (const auto& c : cases) {
    auto got = windowsaccount::LookupNameWithComputer(c.account, c.computer);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
  }
  // An empty function will do here: the empty name is refused before the source of the computer
  // name is looked at.
  EXPECT_TRUE(errors::Is(windowsaccount::LookupNameWithComputer(".\\", {}).error(), windowsaccount::ErrLocalNameEmpty));
  auto wrapped = windowsaccount::LookupNameWithComputer(".\\alice", [boom] { return errors::Result<std::string>(boom); });
  EXPECT_TRUE(errors::Is(wrapped.error(), boom)) << "the cause stays in the chain";
}

}  // namespace
