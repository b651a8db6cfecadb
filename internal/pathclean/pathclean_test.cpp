/*
 * Checks Clean and Join on tables of inputs and exact results, with no file system involved.
 */
#include "pathclean/pathclean.h"

#include <gtest/gtest.h>

namespace pathclean {
namespace {

TEST(CleanTest, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/usr/local/bin/", "/usr/local/bin"},  // a trailing separator is dropped
      {"/usr//local", "/usr/local"},
      {"/usr/./local/.", "/usr/local"},
      {"/usr/local/../share", "/usr/share"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"a/b/../../..", ".."},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"./a", "a"},
      {"abc/./../def", "def"},
      {"/Applications/.app", "/Applications/.app"},
      {"/a/...", "/a/..."},
      {"/a/..b/", "/a/..b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(JoinTest, SkipsEmptyElementsAndCleans) {
  struct Case {
    std::vector<std::string_view> in;
    const char* want;
  } cases[] = {
      {{"/opt", "Ostrevale", "Saxel", "saxel.exe"}, "/opt/Ostrevale/Saxel/saxel.exe"},
      {{"/opt/", "Ostrevale", "Saxel", "saxel.exe"}, "/opt/Ostrevale/Saxel/saxel.exe"},
      {{"/opt//", "", "Ostrevale"}, "/opt/Ostrevale"},
      {{"/opt", "..", "etc"}, "/etc"},
      {{"", ""}, ""},
      {{"", "a"}, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.in), c.want);
}

}  // namespace
}  // namespace pathclean
