/*
 * Checks which state and lock paths come out for a set, empty or unset variable, and which error
 * when the roaming folder cannot be found. Each test first fixes the variable with a scoped object
 * and then swaps the known-folder table for a fake, so the machine's own settings do not matter.
 * Both are process-wide state, so they must stay in place until DefaultPaths has returned.
 */
#include "journey/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"

namespace journey {
namespace {

// Sets or unsets the state-path variable for one test and restores it.
class ScopedStatePath {
 public:
  explicit ScopedStatePath(std::optional<std::string> value) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* old = getenv(kName)) old_ = old;
    if (value) {
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedStatePath() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QUORVANTIDE_JOURNEY_STATE_PATH";
  std::optional<std::string> old_;
};

platform::KnownFolderTable RoamingAt(std::filesystem::path roaming) {
  // Holds its own copy of roaming, since the function outlives this call. Asking for another
  // folder gives an error, so a lookup of the wrong one fails the test.
  return [roaming](platform::KnownFolder folder) -> errors::Result<std::filesystem::path> {
    if (folder == platform::KnownFolder::kRoamingAppData) return roaming;
    return errors::Errorf("%w: not in this test", platform::ErrFolderUnavailable);
  };
}

// One shared value, so that errors::Is can find this very error inside the wrapped one.
const errors::Error kNoHome = errors::New("no home folder in this test");

platform::KnownFolderTable NoRoaming() {
  return [](platform::KnownFolder) -> errors::Result<std::filesystem::path> { return kNoHome; };
}

TEST(DefaultPathsTest, ResolvesStateAndLockInOneFolder) {
  struct Case {
    const char* why;
    std::optional<std::string> variable;
    platform::KnownFolderTable folders;
    std::string state;
    std::string lock;
  } cases[] = {
      {"unset: the roaming folder", std::nullopt, RoamingAt("/home/u/.config"),
       "/home/u/.config/Quorvantide/onboarding.json", "/home/u/.config/Quorvantide/onboarding.lock"},
      {"empty counts as unset", "", RoamingAt("/home/u/.config"), "/home/u/.config/Quorvantide/onboarding.json",
       "/home/u/.config/Quorvantide/onboarding.lock"},
      {"set: taken unchanged, lock beside it", "/srv/qv/state/journey.json", NoRoaming(),
       "/srv/qv/state/journey.json", "/srv/qv/state/onboarding.lock"},
      {"set with unusual folder names", "/srv/a b/../c/s.json", NoRoaming(), "/srv/a b/../c/s.json",
       "/srv/a b/../c/onboarding.lock"},
      {"a bare name puts the lock in the working folder", "state.json", NoRoaming(), "state.json",
       "onboarding.lock"},
  };
  // The cases with a set path use NoRoaming, so they would fail if the folder were consulted. For
  // the bare "state.json" the parent path is empty, and joining it with the lock name gives just
  // "onboarding.lock".
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedStatePath variable(c.variable);
    platform::testing::ScopedKnownFolders folders(c.folders);
    auto paths = DefaultPaths();
    ASSERT_TRUE(paths.has_value()) << paths.error().Message();
    EXPECT_EQ(paths->state, c.state);
    EXPECT_EQ(paths->lock, c.lock);
  }
}

TEST(DefaultPathsTest, UndeterminableConfigFolderGivesWrappedError) {
  ScopedStatePath variable(std::nullopt);
  platform::testing::ScopedKnownFolders folders(NoRoaming());
  auto paths = DefaultPaths();
  ASSERT_FALSE(paths.has_value());
  EXPECT_TRUE(errors::Is(paths.error(), kNoHome));
  EXPECT_EQ(paths.error().Message(), "journey: resolve user config directory: no home folder in this test");
}

}  // namespace
}  // namespace journey
