/*
 * Exercises Store against real files in a fresh temporary folder, comparing exact bytes,
 * permissions and error values. The fixture makes stores on one path with a settable clock and a
 * short lock wait; a test plants a file, link, folder or lock there, calls Load, Save or Update,
 * then reads the disk again to see what changed. Failure cases check the returned error and also
 * that the old content is still in place. The last tests run updates from two threads and then
 * from two spawned processes, and look for lost changes in the final record.
 */
#include "journey/store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/testing/tempdir.h"
#include "testsupport/waits.h"

// POSIX leaves the declaration of this variable to the program; the spawned writers are given the
// environment through it.
extern char** environ;

namespace journey {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const context::Time kStoreNow = context::Time(std::chrono::seconds(1772357400));  // 2026-03-01T09:30:00Z
// The stored time is older than kStoreNow, so a record stamped by Update can be told from one left
// alone. The dismissed flag is absent, which makes it start as false.
const std::string kValid = R"({"schemaVersion":1,"stage":"installed","updatedAt":"2026-01-01T00:00:00Z"})";

// Every name in a folder, hidden ones included.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code overload a missing folder yields an empty list instead of an exception, so
  // HasTemporary answers false for it too.
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

// The prefix is the temp_prefix that Store::write sets. The lock file beside the record,
// .onboarding.json.lock, does not match it and may stay behind after a save.
bool HasTemporary(const fs::path& folder) {
  for (const auto& name : Names(folder)) {
    if (name.starts_with(".journey-")) return true;
  }
  return false;
}

class StoreTest : public ::testing::Test {
 protected:
  // Within the fixture this name hides the record type, which is why the tests spell out
  // journey::State. The parent folder is not created here, so a test starts without it unless it
  // plants something.
  fs::path State() const { return dir_ / "Quorvantide" / "onboarding.json"; }
  Store Make(fs::path path) const {
    // The wait is 200 ms instead of the default 5 s, so tests that expect ErrStateLocked finish
    // quickly; at one try per 10 ms that is still about twenty tries.
    return Store(std::move(path), StoreOptions{.clock = clock_, .lock_wait = 200ms});
  }
  Store Make() const { return Make(State()); }
  void WriteState(const std::string& bytes) const {
    fs::create_directories(State().parent_path());
    dir_.Write(fs::relative(State(), dir_.path()), bytes);
  }
  // fs::relative resolves links, so with a link at the state path this would read its target. A
  // test that cares must check is_symlink first.
  std::string ReadState() const { return dir_.Read(fs::relative(State(), dir_.path())); }

  platform::testing::TempDir dir_;
  // Shared with the stores, so moving the clock with Set also affects stores made earlier.
  std::shared_ptr<context::testing::FakeClock> clock_ = std::make_shared<context::testing::FakeClock>(kStoreNow);
};

TEST_F(StoreTest, NoFileGivesAFreshRecordAndCreatesNothing) {
  auto state = Make().Load();
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*state, (journey::State{.SchemaVersion = 1, .Stage = "none", .UpdatedAt = "2026-03-01T09:30:00Z"}));
  // Load resolves the folder without creating it and turns the not-found error into a fresh
  // record; creating folders is left to lock().
  EXPECT_FALSE(fs::exists(State().parent_path()));
}

TEST_F(StoreTest, LoadAnswersForFilesThatAreNotRecords) {
  const fs::path target = dir_ / "elsewhere.json";
  dir_.Write("elsewhere.json", kValid);
  enum class Want { kCorrupt, kSymlink };
  // The truncated case keeps 30 characters, which ends inside the stage value at "in. The
  // oversized case pads with 65536 characters, so the keys and braces around them take it past
  // kMaxStateBytes although the JSON is well formed.
  struct Case {
    const char* why;
    std::function<void()> plant;
    Want want;
  } cases[] = {
      {"truncated", [&] { WriteState(kValid.substr(0, 30)); }, Want::kCorrupt},
      {"not JSON", [&] { WriteState("\x7f" "ELF\x02\x01"); }, Want::kCorrupt},
      {"empty", [&] { WriteState(""); }, Want::kCorrupt},
      {"oversized, though valid JSON",
       [&] { WriteState(R"({"schemaVersion":1,"stage":"none","pad":")" + std::string(kMaxStateBytes, 'x') + "\"}"); },
       Want::kCorrupt},
      {"a folder at the path", [&] { fs::create_directories(State()); }, Want::kCorrupt},
      {"a FIFO at the path (must not hang)",
       [&] {
         fs::create_directories(State().parent_path());
         // Opening a FIFO for reading normally blocks until a writer appears, so a plain open
         // would stall the test here. A failed assertion in this lambda leaves just the lambda,
         // not the test.
         ASSERT_EQ(::mkfifo(State().c_str(), 0600), 0);
       },
       Want::kCorrupt},
      {"a link to a valid record",
       [&] {
         fs::create_directories(State().parent_path());
         fs::create_symlink(target, State());
       },
       Want::kSymlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears what the previous case planted, since a folder, FIFO or link left at the path would
    // get in the way of the next one. remove_all deletes a link itself and leaves its target.
    fs::remove_all(State().parent_path());
    c.plant();
    auto state = Make().Load();
    ASSERT_FALSE(state.has_value());
    if (c.want == Want::kCorrupt) {
      EXPECT_EQ(state.error(), ErrCorruptState) << state.error().Message();
    } else {
      // The link error must arrive as the platform reported it; folding it into ErrCorruptState
      // would hide the difference between a bad record and a refused path.
      EXPECT_TRUE(errors::Is(state.error(), platform::ErrSymlink)) << state.error().Message();
      EXPECT_FALSE(errors::Is(state.error(), ErrCorruptState));
    }
  }
  EXPECT_EQ(dir_.Read("elsewhere.json"), kValid);
}

TEST_F(StoreTest, SaveWritesExactBytesOwnerOnly) {
  journey::State state{.SchemaVersion = 1, .Stage = "installing", .RequestID = std::string(32, '1'),
                       .InstallOperationID = std::string(32, '2'), .UpdatedAt = "2026-03-01T09:30:00Z"};
  auto saved = Make().Save(state);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // Save does not stamp the time, so updatedAt is the value passed in. Fields left at their
  // defaults, such as GuidanceDismissed, do not appear in the output.
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"installing","requestId":")" + std::string(32, '1') +
                             R"(","installOperationId":")" + std::string(32, '2') +
                             R"(","updatedAt":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(fs::status(State()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The folder did not exist before; lock() created it with mode 0700 on the way to opening the
  // lock file.
  EXPECT_EQ(fs::status(State().parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(HasTemporary(State().parent_path()));
  auto back = Make().Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, state);
}

TEST_F(StoreTest, RefusedOrFailedSaveLeavesTheOldFile) {
  WriteState(kValid);
  struct Case {
    const char* why;
    journey::State state;
  } cases[] = {
      {"empty stage", {.SchemaVersion = 1, .Stage = ""}},
      {"unknown stage", {.SchemaVersion = 1, .Stage = "ready"}},
      {"schema 0", {.SchemaVersion = 0, .Stage = "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Validate runs before lock(), so these saves end before the folder or the lock file is
    // opened.
    auto saved = Make().Save(c.state);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(errors::Is(saved.error(), ErrCorruptState));
    EXPECT_TRUE(saved.error().Message().ends_with(": invalid schema or stage")) << saved.error().Message();
    EXPECT_EQ(ReadState(), kValid);
  }

  // The rename fails: a non-empty folder stands at the state path.
  fs::remove(State());
  fs::create_directories(State() / "inside");
  // This record is valid, so the save gets past Validate and the lock and fails in the atomic
  // write itself. The temporary file must be gone afterwards.
  auto saved = Make().Save({.SchemaVersion = 1, .Stage = "none"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(fs::is_directory(State() / "inside"));
  EXPECT_FALSE(HasTemporary(State().parent_path()));
}

TEST_F(StoreTest, ALinkAtThePathIsNeverFollowed) {
  dir_.Write("elsewhere.json", kValid);
  fs::create_directories(State().parent_path());
  fs::create_symlink(dir_ / "elsewhere.json", State());
  // Update reads through no link, so it changes nothing.
  auto updated = Make().Update([](journey::State&) -> errors::Result<void> {
    ADD_FAILURE() << "change called on a linked file";
    return errors::Ok();
  });
  ASSERT_FALSE(updated);
  // The lock is taken first and succeeds, because it opens a different name in the folder; the
  // error comes from the Load inside Update, before the change could run.
  EXPECT_TRUE(errors::Is(*updated.error, platform::ErrSymlink)) << updated.error->Message();
  EXPECT_TRUE(fs::is_symlink(State()));

  // Save does not read the old file, so the link is no obstacle: the rename replaces the link
  // itself and its target keeps its bytes.
  auto saved = Make().Save({.SchemaVersion = 1, .Stage = "none", .UpdatedAt = "x"});
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_FALSE(fs::is_symlink(State()));
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"none","updatedAt":"x"})");
  EXPECT_EQ(dir_.Read("elsewhere.json"), kValid);
}

TEST_F(StoreTest, ALinkedFolderAboveTheFileIsFollowed) {
  // The configuration folder is kept elsewhere and linked in.
  fs::create_directories(dir_ / "kept/Quorvantide");
  dir_.Write("kept/Quorvantide/onboarding.json", kValid);
  fs::create_directory_symlink(dir_ / "kept", dir_ / "config");
  const fs::path state = dir_ / "config/Quorvantide/onboarding.json";

  auto loaded = Make(state).Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Stage, "installed");

  auto updated = Make(state).Update([](journey::State& s) -> errors::Result<void> {
    s.GuidanceDismissed = true;
    return errors::Ok();
  });
  ASSERT_TRUE(updated) << updated.error->Message();
  EXPECT_EQ(dir_.Read("kept/Quorvantide/onboarding.json"),
            R"({"schemaVersion":1,"stage":"installed","guidanceDismissed":true,"updatedAt":"2026-03-01T09:30:00Z"})");
  // The new file was renamed into the resolved folder, so the link above it is still a link and
  // not a folder put in its place.
  EXPECT_TRUE(fs::is_symlink(dir_ / "config"));

  // A first save below the link creates the missing folder at its target.
  const fs::path fresh = dir_ / "config/New/onboarding.json";
  ASSERT_TRUE(Make(fresh).Save({.SchemaVersion = 1, .Stage = "none", .UpdatedAt = "x"}));
  EXPECT_EQ(dir_.Read("kept/New/onboarding.json"), R"({"schemaVersion":1,"stage":"none","updatedAt":"x"})");
}

TEST_F(StoreTest, AFolderThatAnotherAccountCanChangeIsRefusedByName) {
  // Another user could not change the folder's owner, and the case would fail in its setup.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  WriteState(kValid);
  ASSERT_EQ(::chown(State().parent_path().c_str(), 65534, 65534), 0);
  auto loaded = Make().Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(errors::Is(loaded.error(), platform::ErrUnsafeFolder)) << loaded.error().Message();
  // The message names the resolved folder, so the expected text is made canonical in case the
  // temporary folder is itself reached through a link.
  EXPECT_NE(loaded.error().Message().find(fs::canonical(State().parent_path()).string()), std::string::npos);
  auto saved = Make().Save({.SchemaVersion = 1, .Stage = "none", .UpdatedAt = "x"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(errors::Is(saved.error(), platform::ErrUnsafeFolder)) << saved.error().Message();
  EXPECT_EQ(ReadState(), kValid);
}

// Restores the working folder at the end of a test.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedWorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(StoreTest, EmptyPathWritesNothingAnywhere) {
  // Folder() turns an empty parent into ".", so a store that went on with an empty path would
  // leave its lock or temporary file in the working folder. Moving into an empty folder makes such
  // a file visible to Names below.
  ScopedWorkingFolder cwd(dir_.path());
  Store store = Make("");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Stage, "none");
  auto saved = store.Save({.SchemaVersion = 1, .Stage = "none"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), ErrNoStatePath);
  bool called = false;
  auto updated = store.Update([&](journey::State&) {
    called = true;
    return errors::Ok();
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(*updated.error, ErrNoStatePath);
  EXPECT_FALSE(called);
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(StoreTest, UpdateStampsAndWrites) {
  WriteState(kValid);
  // The clock stands at 09:30:01.5 and the stamp expected is 09:30:01: fractions of a second are
  // dropped, not rounded up.
  clock_->Set(kStoreNow + 1500ms);
  // A change that alters nothing still counts as an update, so the record is stamped and written.
  auto updated = Make().Update([](journey::State&) { return errors::Ok(); });
  ASSERT_TRUE(updated) << updated.error->Message();
  EXPECT_EQ(updated.state.UpdatedAt, "2026-03-01T09:30:01Z");
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"installed","updatedAt":"2026-03-01T09:30:01Z"})");
}

TEST_F(StoreTest, RefusedUpdatesKeepTheOldBytes) {
  const errors::Error refusal = errors::New("not now");
  // The three cases stop Update at different steps: in the change itself, in Validate after the
  // change returned, and in Load before the change is called. In the first, the record was already
  // modified in memory when the refusal came, and that must not reach the disk.
  struct Case {
    const char* why;
    std::string stored;
    Change change;
    errors::Error want;
    std::string message;  // empty: not checked
  } cases[] = {
      {"the change refuses", kValid,
       [&](journey::State& s) -> errors::Result<void> {
         s.Stage = "failed";
         return refusal;
       },
       refusal, "journey: state update rejected: not now"},
      {"the change leaves no valid stage", kValid,
       [](journey::State& s) -> errors::Result<void> {
         s.Stage = "ready";
         return errors::Ok();
       },
       ErrCorruptState, "journey: corrupt persisted state: invalid schema or stage"},
      {"the stored file is corrupt", "{", [](journey::State&) -> errors::Result<void> {
         ADD_FAILURE() << "change called on a corrupt file";
         return errors::Ok();
       },
       ErrCorruptState, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteState(c.stored);
    auto updated = Make().Update(c.change);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(errors::Is(*updated.error, c.want)) << updated.error->Message();
    if (!c.message.empty()) {
      EXPECT_EQ(updated.error->Message(), c.message);
    }
    EXPECT_EQ(ReadState(), c.stored);
  }
}

TEST_F(StoreTest, UpdateWaitsForTheLockOfAnotherHolder) {
  WriteState(kValid);
  // Another open file description holds the lock, as another process would.
  auto other = platform::OpenNoFollow(State().parent_path() / ".onboarding.json.lock", O_RDWR | O_CREAT);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  // The name and the range must be those Store::lock uses, or the two locks would not conflict.
  ASSERT_TRUE(platform::TryLockRange(other->get(), platform::LockMode::kExclusive, 0, 0).has_value());

  auto refused = Make().Update([](journey::State& s) {
    s.GuidanceDismissed = true;
    return errors::Ok();
  });
  ASSERT_FALSE(refused);
  // The store retried until its 200 ms ran out.
  EXPECT_EQ(*refused.error, ErrStateLocked);
  EXPECT_EQ(ReadState(), kValid);
  auto saved = Make().Save({.SchemaVersion = 1, .Stage = "none"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), ErrStateLocked);

  // Released while the store waits: the update goes through. The holder
  // lets go only once the store sleeps between two tries.
  std::atomic<pid_t> updating{0};
  std::atomic<bool> returned{false};
  // Plain data written by the thread; it may be read here after join() and not before.
  Updated updated;
  std::thread update([&] {
    updating = ::gettid();
    // The long wait keeps a slow machine from reaching the deadline before the holder lets go.
    updated = Store(State(), StoreOptions{.clock = clock_, .lock_wait = 1min}).Update([](journey::State& s) {
      s.GuidanceDismissed = true;
      return errors::Ok();
    });
    returned = true;
  });
  // Watching returned as well ends the wait early when Update comes back without having waited.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return returned || (updating != 0 && testsupport::Sleeping(updating)); }));
  // An ASSERT would leave the test with the thread still joinable, and destroying such a
  // std::thread ends the whole program.
  EXPECT_FALSE(returned) << "the store did not wait for the holder";
  (void)platform::UnlockRange(other->get(), 0, 0);
  update.join();
  ASSERT_TRUE(updated) << updated.error->Message();
  EXPECT_TRUE(updated.state.GuidanceDismissed);
}

// The onboarding service and guidance, each with its own Store on the one
// file, changing their own fields at the same time from several tasks.
TEST_F(StoreTest, ConcurrentUpdatesOfTwoStoresLoseNothing) {
  constexpr int kRounds = 200;
  Store service = Make();
  // Both stores use the same path text and so share one mutex from lockFor. Waiting for that mutex
  // has no deadline; lock_wait starts counting after it is held, so a long queue of updates here
  // does not end in ErrStateLocked.
  Store guidance = Make();
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto updated = service.Update([&](journey::State& s) {
        s.Stage = i % 2 ? "installing" : "confirming";
        s.RequestID = std::to_string(i);
        return errors::Ok();
      });
      EXPECT_TRUE(updated);
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto updated = guidance.Update([&](journey::State& s) {
        // The new value depends on the stored one, so an update working from a stale record can
        // upset the final parity; 200 toggles must end at false.
        s.GuidanceDismissed = !s.GuidanceDismissed;
        s.EditorOpenedAt = std::to_string(i);
        return errors::Ok();
      });
      EXPECT_TRUE(updated);
    }
  });
  a.join();
  b.join();
  auto final = Make().Load();
  ASSERT_TRUE(final.has_value());
  // The last round has i = 199.
  EXPECT_EQ(final->RequestID, std::to_string(kRounds - 1));
  EXPECT_EQ(final->EditorOpenedAt, std::to_string(kRounds - 1));
  EXPECT_FALSE(final->GuidanceDismissed);  // toggled an even number of times
  EXPECT_FALSE(HasTemporary(State().parent_path()));
}

// Two programs on one state file, each changing its own field through
// Update many times: no change of either is ever undone by the other.
TEST_F(StoreTest, TwoProcessesOnOneFileLoseNothing) {
  constexpr int kRounds = 200;
  std::vector<pid_t> children;
  for (const char* field : {"request", "operation"}) {
    // These strings own the buffers argv points into, so they must outlive the posix_spawn call.
    std::string path = State().string(), count = std::to_string(kRounds);
    std::vector<char*> argv = {const_cast<char*>(QV_STATE_WRITER_PATH), path.data(), const_cast<char*>(field),
                               count.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, QV_STATE_WRITER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
  }
  // Waiting starts after both children are spawned, so their updates can overlap; waiting inside
  // the first loop would run them one after the other.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a change was undone; 2: an update failed";
  }
  auto final = Make().Load();
  ASSERT_TRUE(final.has_value());
  // Room for 32 hexadecimal digits and the terminator. 200 is c8 in hexadecimal, so the expected
  // text is thirty zeros followed by c8, in both fields.
  char want[33];
  std::snprintf(want, sizeof want, "%032x", kRounds);
  EXPECT_EQ(final->RequestID, want);
  EXPECT_EQ(final->InstallOperationID, want);
}

}  // namespace
}  // namespace journey
