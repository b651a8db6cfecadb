/*
 * These tests pin the contents of the registry and the behaviour of its descriptors. The facts are
 * written out a second time by hand and compared with All and Lookup, so an edit to the registry
 * has to be repeated here on purpose. Other tests change copies to prove the registry is not
 * shared, and check channel paths, key choice and admission. The entry point tests then join
 * Windows entry points to a root, first directly and then through a faked known-folder query.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "appdescriptor/appdescriptor.h"
#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace appdescriptor {
namespace {

using namespace std::chrono_literals;

// Typed out again here, because the registry's own constant would make a wrong edit agree with
// itself.
const std::array<std::string, 3> kChain = {"1. Developer ID Installer: Ostrevale, LLC (R8WN3C5HJV)",
                                           "2. Developer ID Certification Authority", "3. Apple Root CA"};

// The registry as the product facts state it, written out independently.
std::vector<Descriptor> Expected() {
  // Fields not assigned below keep their defaults. The comparison thus also requires the
  // registry's Blocked, StagingTrustKeyIDs, StatusExtras and Timeouts for zevko to equal a default
  // descriptor's.
  Descriptor zevko;
  zevko.AppID = "zevko";
  zevko.DisplayName = "Zevko";
  zevko.LifecycleKind = "zevko-daemon";
  zevko.TrustKeyIDs = {"zevko-catalog-production-v1", "aneczbw-ojd-b0"};
  zevko.MinimumVersion = "0.12.0";
  // Filled by position: product name, manufacturer, upgrade code, publisher, entry point, launch
  // arguments, purge paths, protected keys. Neighbouring fields share a type, so the compiler
  // would not notice two swapped values.
  zevko.Windows = {"Zevko", "Ostrevale", "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}", "Ostrevale, LLC",
                   "Ostrevale\\Zevko\\Zevko.exe", {}, {}, {}};
  // Also by position. The empty string after the team id is the entry point, followed by launch
  // arguments, removal paths, purge paths and protected keys.
  zevko.Mac = {"com.ostrevale.zevko",
               kChain,
               "/Applications/Zevko.app",
               "com.ostrevale.zevko",
               "R8WN3C5HJV",
               "",
               {},
               {"/Applications/Zevko.app", "/usr/local/bin/zevko", "/usr/local/share/zevko",
                "/Library/LaunchDaemons/com.ostrevale.zevko.plist",
                "/Library/LaunchDaemons/com.ostrevale.zevko.helper.plist", "/private/var/run/zevko",
                "/Library/Application Support/Zevko/run"},
               {},
               {}};

  Descriptor corvinel;
  corvinel.AppID = "corvinel";
  corvinel.DisplayName = "Corvinel";
  corvinel.LifecycleKind = "verbs-v1";
  corvinel.TrustKeyIDs = {"zevko-catalog-production-v1"};
  corvinel.StagingTrustKeyIDs = {"zevko-catalog-staging-v1"};
  corvinel.Windows = {"Corvinel", "Ostrevale", "{9F2E64A7-1B3C-4D85-B06E-8A4C7D1E5B92}", "Ostrevale, LLC",
                      "Ostrevale\\Corvinel\\Corvinel.exe", {"start"}, {}, {}};
  corvinel.Mac = {"com.ostrevale.corvinel",
                  kChain,
                  "/Applications/Corvinel.app",
                  "com.ostrevale.corvinel",
                  "R8WN3C5HJV",
                  "/Applications/Corvinel.app/Contents/MacOS/corvinel",
                  {"start"},
                  {"/Applications/Corvinel.app"},
                  {},
                  {}};
  // Literal durations instead of VerbTimeouts, so that changing the constant fails this comparison
  // too.
  corvinel.Timeouts = {10s, 15s, 30s, 120s, 10s};

  Descriptor saxel;
  saxel.AppID = "saxel";
  saxel.DisplayName = "Saxel";
  saxel.LifecycleKind = "verbs-v1";
  saxel.TrustKeyIDs = {"zevko-catalog-production-v1"};
  saxel.StagingTrustKeyIDs = {"zevko-catalog-staging-v1"};
  saxel.Windows = {"Saxel",         "Ostrevale",        "{C15B8E3F-7A29-4E61-9D04-5F3B6A8C2E17}",
                   "Ostrevale, LLC", "Ostrevale\\Saxel\\saxel.exe", {"start"},
                   {"%ProgramData%\\Ostrevale\\Saxel"}, {"storage_location"}};
  saxel.Mac = {"com.ostrevale.saxel",
               kChain,
               "/Applications/Saxel.app",
               "com.ostrevale.saxel",
               "R8WN3C5HJV",
               "/Applications/Saxel.app/Contents/MacOS/saxel",
               {"start"},
               {"/Applications/Saxel.app"},
               {"/Library/Application Support/Saxel"},
               {"storage_location"}};
  saxel.StatusExtras = {{"storage_location", "abspath"}};
  saxel.Timeouts = {10s, 15s, 30s, 120s, 10s};

  return {zevko, corvinel, saxel};
}

TEST(RegistryTest, HoldsExactlyTheThreeProductsInOrder) {
  // Comparing whole vectors covers count, order and each compared field at once, so a fourth
  // product or a reordering fails here.
  EXPECT_EQ(All(), Expected());
  for (const Descriptor& want : Expected()) {
    auto got = Lookup(want.AppID);
    // ASSERT stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(got.has_value()) << want.AppID;
    EXPECT_EQ(*got, want) << want.AppID;
    EXPECT_TRUE(got->Admitted(false)) << want.AppID;
  }
  // Checks the shared constant itself, apart from the two entries that use it.
  EXPECT_EQ(VerbTimeouts, (Timeouts{10s, 15s, 30s, 120s, 10s}));
}

// Near misses must find nothing: other letter case, a space on either side, the empty id. Lookup
// neither trims nor folds case.
TEST(RegistryTest, LookupIsExact) {
  for (const char* id : {"Zevko", "", "nonesuch", "saxel ", " saxel", "SAXEL"}) {
    EXPECT_FALSE(Lookup(id).has_value()) << '"' << id << '"';
  }
}

TEST(RegistryTest, CopiesShareNothingWithTheRegistry) {
  // Each change touches a single field, most of them inside nested lists, where shared storage
  // would let an edit travel back to the registry.
  const std::vector<std::function<void(Descriptor&)>> changes = {
      [](Descriptor& d) { d.TrustKeyIDs.push_back("extra"); },
      [](Descriptor& d) { d.StagingTrustKeyIDs.clear(); },
      [](Descriptor& d) { d.StatusExtras.push_back({"k", "token"}); },
      [](Descriptor& d) { d.Windows.LaunchArgv.push_back("--evil"); },
      [](Descriptor& d) { d.Windows.PurgePathsElevated.push_back("C:\\"); },
      [](Descriptor& d) { d.Windows.ProtectedPathsFromStatus.clear(); },
      [](Descriptor& d) { d.Mac.InstallerChain[0] = "x"; },
      [](Descriptor& d) { d.Mac.LaunchArgv.push_back("x"); },
      [](Descriptor& d) { d.Mac.RemovePathsElevated.push_back("/"); },
      [](Descriptor& d) { d.Mac.PurgePathsElevated.push_back("/"); },
      [](Descriptor& d) { d.Mac.ProtectedPathsFromStatus.push_back("x"); },
      [](Descriptor& d) { d.DisplayName = "Other"; },
  };
  // Taken before any change runs, as the reference for every later comparison. Saxel suits this
  // because its lists of staging keys and protected Windows keys are filled, so clearing them
  // makes a real difference.
  const Descriptor fresh = *Lookup("saxel");
  for (size_t i = 0; i < changes.size(); ++i) {
    Descriptor copy = *Lookup("saxel");
    changes[i](copy);
    // Guards the test itself: a change without effect would let the registry checks below pass
    // while proving nothing.
    EXPECT_NE(copy, fresh) << "change " << i << " should be visible in the copy";
    EXPECT_EQ(*Lookup("saxel"), fresh) << "change " << i << " reached the registry";
    std::vector<Descriptor> all = All();
    // Index 2 is saxel by the registry's fixed order, so the same reference descriptor applies to
    // the copy obtained through All.
    changes[i](all[2]);
    EXPECT_EQ(All()[2], fresh) << "change " << i << " through All reached the registry";
  }
}

// The zevko channels have no product folder, while the other products put their id in front:
// "production" becomes "channels/production.json" for zevko and "channels/saxel/production.json"
// for saxel. The signed channel follows the same split without the folder and the extension.
TEST(RegistryTest, ChannelPathsAndKeys) {
  struct Case {
    const char* app;
    const char* channel;
    const char* pointer;
    const char* signed_channel;
    std::vector<std::string> keys;
  } cases[] = {
      {"zevko", "production", "channels/production.json", "production",
       {"zevko-catalog-production-v1", "aneczbw-ojd-b0"}},
      {"zevko", "staging", "channels/staging.json", "staging", {}},
      {"saxel", "production", "channels/saxel/production.json", "saxel/production", {"zevko-catalog-production-v1"}},
      {"corvinel", "production", "channels/corvinel/production.json", "corvinel/production",
       {"zevko-catalog-production-v1"}},
      {"corvinel", "staging", "channels/corvinel/staging.json", "corvinel/staging", {"zevko-catalog-staging-v1"}},
      {"corvinel", "Staging", "channels/corvinel/Staging.json", "corvinel/Staging", {"zevko-catalog-production-v1"}},
      {"corvinel", "beta", "channels/corvinel/beta.json", "corvinel/beta", {"zevko-catalog-production-v1"}},
  };
  for (const Case& c : cases) {
    Descriptor d = *Lookup(c.app);
    EXPECT_EQ(d.PointerPath(c.channel), c.pointer);
    EXPECT_EQ(d.SignedChannel(c.channel), c.signed_channel);
    // Only the exact name "staging" selects the staging keys; "Staging" and "beta" get the
    // production keys. Zevko has no staging keys and gets an empty list for that channel, with no
    // fallback to production.
    EXPECT_EQ(d.TrustKeyIDsFor(c.channel), c.keys) << c.app << " " << c.channel;
  }
}

TEST(RegistryTest, Admitted) {
  // No registry entry is blocked, so the blocked case has to be made by editing a copy.
  Descriptor blocked = *Lookup("corvinel");
  blocked.Blocked = true;
  EXPECT_FALSE(blocked.Admitted(false));
  EXPECT_TRUE(blocked.Admitted(true));
  // An entry that is not blocked is admitted whichever argument is passed.
  for (const Descriptor& d : All()) EXPECT_TRUE(d.Admitted(false) && d.Admitted(true)) << d.AppID;
}

// Backslashes in the entry become path separators, then doubled separators and "." parts vanish.
// In the last row the first ".." cancels "Ostrevale" and the second cancels "opt", which leaves
// /etc/passwd.
TEST(EntryPointTest, UnderARootIsJoinedAndCleaned) {
  struct Case {
    const char* root;
    const char* entry;
    const char* want;
  } cases[] = {
      {"/opt", "Ostrevale\\Saxel\\saxel.exe", "/opt/Ostrevale/Saxel/saxel.exe"},
      {"/opt/", "Ostrevale\\Saxel\\saxel.exe", "/opt/Ostrevale/Saxel/saxel.exe"},
      {"/opt//", "Ostrevale\\Saxel\\saxel.exe", "/opt/Ostrevale/Saxel/saxel.exe"},
      {"/machine/./opt", "Ostrevale\\\\Saxel\\.\\saxel.exe", "/machine/opt/Ostrevale/Saxel/saxel.exe"},
      {"/opt", "Ostrevale\\..\\..\\etc\\passwd", "/etc/passwd"},  // lexical only; Validate refuses such entries
  };
  for (const Case& c : cases) {
    // Copies the member out while the temporary optional from Lookup still exists; a reference
    // into it would dangle after this statement.
    Windows w = Lookup("saxel")->Windows;
    w.EntryPoint = c.entry;
    EXPECT_EQ(w.EntryPointUnder(c.root), std::filesystem::path(c.want)) << c.root << " " << c.entry;
  }
}

// ".." in the root after a link is the kernel's: the entry point is where
// an open of the joined path leads.
TEST(EntryPointTest, ARootWithDotDotAfterALinkIsReadAsTheKernelReadsIt) {
  platform::testing::TempDir dir;
  // The temporary folder may itself be reached through a link. The expected paths are built on the
  // resolved form, since the results below are compared with resolved locations.
  const std::filesystem::path t = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(t / "real/inner");
  std::filesystem::create_directory_symlink(t / "real/inner", t / "link");
  const Windows w = Lookup("saxel")->Windows;
  // The link leads to real/inner, so its parent is real, and "link/../opt" means real/opt.
  // Cancelling "link" against ".." as text would give opt directly under the temporary folder,
  // which is a different place.
  EXPECT_EQ(w.EntryPointUnder(t / "link/../opt"), t / "real/opt/Ostrevale/Saxel/saxel.exe");
  // The same holds when the root ends in ".." and nothing follows it.
  EXPECT_EQ(w.EntryPointUnder(t / "link/.."), t / "real/Ostrevale/Saxel/saxel.exe");
}

TEST(EntryPointTest, ResolveAsksTheProgramFilesFolder) {
  // Kept in a variable so that the final check can look for this very error inside the returned
  // one.
  const errors::Error folder_failure = errors::New("folder query failed");
  struct Case {
    const char* name;
    const char* entry;
    // The answer the fake folder query gives in this row: a path, an empty path or an error.
    std::function<errors::Result<std::filesystem::path>()> folder;
    std::filesystem::path want;
    // Empty means that the row expects success and want holds the path.
    std::optional<errors::Error> err;
  } cases[] = {
      {"joined under the folder", "Ostrevale\\Saxel\\saxel.exe", [] { return std::filesystem::path("/m/opt/"); },
       "/m/opt/Ostrevale/Saxel/saxel.exe", std::nullopt},
      {"no entry point comes first", "", [&]() -> errors::Result<std::filesystem::path> { return folder_failure; },
       {}, ErrNoEntryPoint},
      {"failed query", "Ostrevale\\Saxel\\saxel.exe",
       [&]() -> errors::Result<std::filesystem::path> { return folder_failure; }, {}, ErrProgramFilesUnavailable},
      {"empty folder", "Ostrevale\\Saxel\\saxel.exe", [] { return std::filesystem::path(); }, {},
       ErrProgramFilesUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records each folder requested, so success also proves that exactly one query was made and
    // that it was for Program Files.
    std::vector<platform::KnownFolder> asked;
    platform::testing::ScopedKnownFolders fake([&](platform::KnownFolder f) {
      asked.push_back(f);
      return c.folder();
    });
    Windows w = Lookup("saxel")->Windows;
    w.EntryPoint = c.entry;
    auto got = w.ResolveEntryPoint();
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(asked, std::vector<platform::KnownFolder>{platform::KnownFolder::kProgramFiles});
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // In the row without an entry point the folder query would fail as well, so getting
    // ErrNoEntryPoint shows that the missing entry is reported first. An empty folder counts as
    // unavailable, just like a failed query.
    EXPECT_TRUE(got.error() == *c.err) << got.error().Message();
    // Callers can tell the kind of failure by the error they get, but the original query error
    // cannot be found in it.
    EXPECT_FALSE(errors::Is(got.error(), folder_failure)) << "the cause is not kept";
  }
}

TEST(EntryPointTest, ResolvesUnderTheHostProgramFilesFolder) {
  platform::testing::ScopedKnownFolders linux_table(platform::LinuxKnownFolders());
  // The expected path starts from the same folder table that ResolveEntryPoint consults, so this
  // test does not repeat the table's actual value.
  auto root = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  ASSERT_TRUE(root.has_value());
  auto got = Lookup("zevko")->Windows.ResolveEntryPoint();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *root / "Ostrevale" / "Zevko" / "Zevko.exe");
}

}  // namespace
}  // namespace appdescriptor
