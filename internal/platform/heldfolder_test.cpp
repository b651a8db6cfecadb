/*
 * Checks that a held folder resolution notices when the chain it was resolved through is altered,
 * and tolerates changes that do not matter to the rule. Each change is made after Resolve, and
 * after Watch where the kernel's notices are tested, and Holds is then asked for its verdict.
 * Further tests cover a fork that shares the watch and the paths Resolve turns down.
 */
#include "platform/heldfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

// A held resolution of "linked/state" (linked -> kept/config) sees every
// change of the chain made after it, and lets pass what changes nothing
// the rule judges; watched, as told by the kernel, the same.
TEST(HeldTrustedFolder, ReplaysTheWalkAndSeesEveryChangeOfTheChain) {
  // A file added to a folder moves only its change time, so the folder is checked again and
  // passes. Changes of mode, or another inode under a name of the walk, make Holds say no.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to the temporary folder
    bool holds;
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}, true},
      {"a file added to the folder", [](const fs::path& d) { std::ofstream(d / "kept/config/state/new.json") << "{}"; },
       true},
      {"a file added above it", [](const fs::path& d) { std::ofstream(d / "kept/note") << "x"; }, true},
      {"a folder of the chain made writable by others",
       [](const fs::path& d) { fs::permissions(d / "kept", fs::perms::others_write, fs::perm_options::add); }, false},
      {"the folder made writable by its group",
       [](const fs::path& d) { fs::permissions(d / "kept/config/state", fs::perms::group_write, fs::perm_options::add); },
       false},
      {"a folder of the chain replaced by another of the same name",
       [](const fs::path& d) {
         // The name config still leads to a folder, but to another inode. The held descriptor
         // keeps the old inode alive, so its number cannot be given to the new folder.
         fs::rename(d / "kept/config", d / "kept/old");
         fs::create_directories(d / "kept/config/state");
       },
       false},
      {"the link pointed elsewhere",
       [](const fs::path& d) {
         fs::create_directories(d / "other/state");
         fs::remove(d / "linked");
         fs::create_directory_symlink(d / "other", d / "linked");
       },
       false},
      {"the link replaced by the same target anew",
       [](const fs::path& d) {
         // Even with an equal target the new link is a new inode, and the replay compares
         // identity, not the target text.
         fs::remove(d / "linked");
         fs::create_directory_symlink(d / "kept/config", d / "linked");
       },
       false},
      {"the link replaced by a folder",
       [](const fs::path& d) {
         fs::remove(d / "linked");
         fs::create_directories(d / "linked/state");
       },
       false},
      {"the folder moved away and linked back",
       [](const fs::path& d) {
         // Following the new link would reach the very same inode as before. The replay notices
         // because it looks at the name without following links and finds a link where a folder
         // was.
         fs::create_directory(d / "elsewhere");
         fs::rename(d / "kept/config/state", d / "elsewhere/state");
         fs::create_directory_symlink(d / "elsewhere/state", d / "kept/config/state");
       },
       false},
  };
  // Both ways must give the same verdicts: unwatched, each Holds replays the walk; watched, it
  // polls first and replays only after news.
  for (const bool watched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (watched ? ", watched" : ""));
      TempDir dir;
      // path() is free of links while above() stays as given, so the expected path starts from the
      // canonical temporary folder in case that is itself reached through a link.
      const fs::path real = fs::canonical(dir.path());
      fs::create_directories(dir / "kept/config/state");
      fs::create_directory_symlink(dir / "kept/config", dir / "linked");
      auto held = platform::HeldTrustedFolder::Resolve(dir / "linked/state");
      ASSERT_TRUE(held) << held.error().Message();
      EXPECT_EQ(held->path(), real / "kept/config/state");
      EXPECT_EQ(held->above(), dir / "linked/state");
      if (watched) {
        // Must come before the change: Watch replays the walk once and returns false if it no
        // longer stands.
        ASSERT_TRUE(held->Watch());
      }
      c.change(dir.path());
      EXPECT_EQ(held->Holds(), c.holds);
      if (c.holds) {
        // The first call stored the new change time and, when watched, emptied the event queue;
        // this one shows that the state it left behind is still accepted.
        EXPECT_TRUE(held->Holds()) << "a second replay";
        // The held folder is the folder at the resolved path.
        struct stat by_fd {}, by_path {};
        ASSERT_EQ(::fstat(held->fd(), &by_fd), 0);
        ASSERT_EQ(::stat(held->path().c_str(), &by_path), 0);
        EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
      }
    }
  }
}

// A forked child shares the parent's watch: what the child asks must not
// take the news of a change from the parent.
TEST(HeldTrustedFolder, AChildForkedAfterAWatchLeavesTheParentItsNews) {
  TempDir dir;
  fs::create_directories(dir / "kept/state");
  auto held = platform::HeldTrustedFolder::Resolve(dir / "kept/state");
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(held->Watch());
  ASSERT_TRUE(held->Holds());
  // Done before the fork, so the event already waits in the inotify queue that parent and child
  // share. Had the child read it, the parent's poll could find nothing and Holds would wrongly say
  // yes.
  fs::permissions(dir / "kept", fs::perms::others_write, fs::perm_options::add);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sees a different fork count, closes its own copies of the descriptors and replays,
  // which finds the changed mode; exit status 0 means it noticed. _exit runs no destructors, so
  // the temporary folder is left to the parent.
  if (child == 0) ::_exit(held->Holds() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw no change";
  EXPECT_FALSE(held->Holds()) << "the parent saw no change";
}

TEST(HeldTrustedFolder, RefusesWhatTheRuleRefuses) {
  TempDir dir;
  fs::create_directories(dir / "open/state");
  // The folder above the one asked for is the writable one: every folder on the way is judged, not
  // just the last.
  fs::permissions(dir / "open", fs::perms::others_write, fs::perm_options::add);
  auto refused = platform::HeldTrustedFolder::Resolve(dir / "open/state");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), platform::ErrUnsafeFolder)) << refused.error().Message();

  auto missing = platform::HeldTrustedFolder::Resolve(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist)) << missing.error().Message();

  // Refused before any walk begins, whether or not such a folder exists.
  auto relative = platform::HeldTrustedFolder::Resolve("relative/state");
  EXPECT_FALSE(relative) << "the working folder plays no part in a replay";
}

}  // namespace
