// The helper's command line both ways, and the protected locations read
// from an app's status.
#include "appuninstall/helperargs.h"

#include <gtest/gtest.h>

#include "appuninstall/testing/hostilehelperargs.h"
#include "escalate/escalate.h"

namespace appuninstall {
namespace {

appdescriptor::Descriptor Compiled(std::string_view id) { return *appdescriptor::Lookup(id); }

// The helper's lookup as the program passes it: installable apps only.
errors::Result<appdescriptor::Descriptor> Installable(std::string_view id) {
  return escalate::InstallableApp(id, false);
}

TEST(HelperArgs, WritesTheAppIdThenPurgeAndEachLocationAsLowerCaseHex) {
  struct Case {
    const char* name;
    const char* app;
    Request request;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no purge", "saxel", {}, {"saxel"}},
      {"purge, Windows form", "saxel", {.Purge = true, .Protected = {"C:\\"}}, {"saxel", "purge", "433a5c"}},
      {"purge, host form", "saxel", {.Purge = true, .Protected = {"/srv/B\xc3\xa4"}},
       {"saxel", "purge", "2f7372762f42c3a4"}},
      {"purge, no protected keys", "corvinel", {.Purge = true, .Protected = {}}, {"corvinel", "purge"}},
  };
  for (const auto& c : cases) {
    auto args = HelperArgs(Compiled(c.app), c.request);
    ASSERT_TRUE(args) << c.name << ": " << args.error().Message();
    EXPECT_EQ(*args, c.want) << c.name;

    auto parsed = ParseHelperArgs(*args, Installable);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->first, Compiled(c.app)) << c.name;
    EXPECT_EQ(parsed->second, c.request) << c.name;
  }
}

TEST(HelperArgs, RefusesARequestThatDoesNotFitTheDescriptor) {
  struct Case {
    const char* name;
    const char* app;
    Request request;
    bool purgeProtected;
    std::string message;
  };
  const Case cases[] = {
      {"locations without purge", "saxel", {.Purge = false, .Protected = {"/srv/b"}}, false,
       "appuninstall: protected locations are sent only on purge"},
      {"too few", "saxel", {.Purge = true, .Protected = {}}, true,
       "escalate: purge refused: a data folder overlaps a protected location: expected 1 protected locations, got 0"},
      {"too many", "corvinel", {.Purge = true, .Protected = {"/srv/b"}}, true,
       "escalate: purge refused: a data folder overlaps a protected location: expected 0 protected locations, got 1"},
      {"relative", "saxel", {.Purge = true, .Protected = {"srv/b"}}, true,
       "escalate: purge refused: a data folder overlaps a protected location: a protected location is not an "
       "absolute path"},
      {"control character", "saxel", {.Purge = true, .Protected = {"/srv/\x1b"}}, true,
       "escalate: purge refused: a data folder overlaps a protected location: a protected location is not an "
       "absolute path"},
  };
  for (const auto& c : cases) {
    auto args = HelperArgs(Compiled(c.app), c.request);
    ASSERT_FALSE(args) << c.name;
    EXPECT_EQ(args.error().Message(), c.message) << c.name;
    EXPECT_EQ(errors::Is(args.error(), ErrPurgeProtected), c.purgeProtected) << c.name;
    EXPECT_EQ(errors::Is(args.error(), escalate::ErrAppPurgeProtected), c.purgeProtected) << c.name;
  }
}

TEST(ParseHelperArgs, ReadsTheLongestLocationItAccepts) {
  const std::string longest = "/" + std::string(1023, 'a');
  auto parsed = ParseHelperArgs({"saxel", "purge", testing::HexOf(longest)}, Installable);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->second.Protected, std::vector<std::string>{longest});
}

// A command line that reaches the helper from anywhere else: none of it is
// read as a request, and none of it passes as a refused purge.
TEST(ParseHelperArgs, RefusesHostileCommandLines) {
  for (const auto& c : testing::HostileHelperArgs()) {
    auto parsed = ParseHelperArgs(c.args, Installable);
    ASSERT_FALSE(parsed) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().Message(), c.message) << c.name;
    }
    EXPECT_EQ(errors::Is(parsed.error(), ErrNotRemovable), c.notRemovable) << c.name << ": " << parsed.error().Message();
    EXPECT_FALSE(errors::Is(parsed.error(), ErrPurgeProtected)) << c.name;
  }
}

TEST(ParseHelperArgs, TrustsOnlyALookupThatAnswersForTheVeryApp) {
  auto none = ParseHelperArgs({"saxel"}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "appuninstall: the helper registry is unavailable");

  // A lookup that folds case, or hands out a daemon, is not believed.
  auto folding = [](std::string_view) -> errors::Result<appdescriptor::Descriptor> { return Compiled("saxel"); };
  auto daemon = [](std::string_view) -> errors::Result<appdescriptor::Descriptor> { return Compiled("zevko"); };
  auto failing = [](std::string_view) -> errors::Result<appdescriptor::Descriptor> {
    return errors::New("registry: not here");
  };
  auto folded = ParseHelperArgs({"SAXEL"}, folding);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().Message(), "appuninstall: app is not removable: \"SAXEL\"");
  EXPECT_TRUE(errors::Is(folded.error(), ErrNotRemovable));
  auto daemonic = ParseHelperArgs({"zevko"}, daemon);
  ASSERT_FALSE(daemonic);
  EXPECT_EQ(daemonic.error().Message(), "appuninstall: app is not removable: \"zevko\"");
  auto failed = ParseHelperArgs({"saxel"}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "appuninstall: app is not removable: registry: not here");
  EXPECT_TRUE(errors::Is(failed.error(), ErrNotRemovable));
}

TEST(ProtectedFromStatus, TakesEachProtectedKeyOnlyOnPurge) {
  auto saxel = Compiled("saxel");
  auto none = ProtectedFromStatus(saxel, {}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto found = ProtectedFromStatus(saxel, {{"storage_location", "/srv/saxel"}, {"other", "x"}}, true);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, std::vector<std::string>{"/srv/saxel"});

  auto corvinel = ProtectedFromStatus(Compiled("corvinel"), {}, true);
  ASSERT_TRUE(corvinel);
  EXPECT_TRUE(corvinel->empty());

  for (const auto& extras : std::vector<std::map<std::string, std::string>>{
           {}, {{"storage_location", "srv/saxel"}}, {{"Storage_Location", "/srv/saxel"}}, {{"storage_location", ""}}}) {
    auto missing = ProtectedFromStatus(saxel, extras, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "escalate: purge refused: a data folder overlaps a protected location: Saxel did not report "
              "storage_location");
    EXPECT_TRUE(errors::Is(missing.error(), ErrPurgeProtected));
  }
}

}  // namespace
}  // namespace appuninstall
