// The store across processes: a process killed at every step of an
// acceptance, and processes accepting at the same time.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "productcatalog/store.h"
#include "productcatalog/testing/fixtures.h"
#include "testsupport/child.h"
#include "testsupport/waits.h"

extern char** environ;

namespace productcatalog {
namespace {

namespace fs = std::filesystem;

struct Exit {
  bool killed = false;
  int status = -1;
};

// Starts the helper; the environment gains extra ("NAME=value").
pid_t Start(const fs::path& dir, std::uint64_t revision, int seed, const std::string& extra = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("PRODUCTCATALOG_")) env.emplace_back(entry);
  }
  if (!extra.empty()) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string helper = ACCEPT_HELPER, folder = dir.string(), rev = std::to_string(revision), s = std::to_string(seed);
  char* argv[] = {helper.data(), folder.data(), rev.data(), s.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

Exit Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  return {false, WEXITSTATUS(status)};
}

Exit RunHelper(const fs::path& dir, std::uint64_t revision, int seed, const std::string& extra = "") {
  return Wait(Start(dir, revision, seed, extra));
}

std::uint64_t HighWater(const fs::path& dir) {
  std::ifstream in(dir / "high-water");
  std::uint64_t value = 0;
  in >> value;
  return value;
}

// Whether the process pid has file open.
bool HasOpen(pid_t pid, const fs::path& file) {
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return false;
  std::error_code error;
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end; !error && fd != end;
       fd.increment(error)) {
    struct stat st {};
    if (::stat(fd->path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

class StoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pc-process-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StoreProcessTest, KilledAtEveryStepLeavesOldOrNew) {
  auto r2 = testing::WithImages(2, 2);
  auto r3 = testing::WithImages(3, 3);
  for (int step = static_cast<int>(AcceptStep::kLocked); step <= static_cast<int>(AcceptStep::kPreviousDeleted);
       ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    fs::remove_all(dir_);
    ASSERT_EQ(RunHelper(dir_, 1, 1).status, 0);
    ASSERT_EQ(RunHelper(dir_, 2, 2).status, 0);

    Exit crashed = RunHelper(dir_, 3, 3, "PRODUCTCATALOG_STOP_AT=" + std::to_string(step));
    ASSERT_TRUE(crashed.killed);

    // A restart finds the old revision or the new one, never a broken store,
    // and the high-water mark has not gone back.
    Store store(dir_, "1.0.0", "ostrevale.com");
    auto loaded = store.Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_TRUE(loaded->Raw == r2.raw || loaded->Raw == r3.raw);
    const bool state_written = step >= static_cast<int>(AcceptStep::kStateWritten);
    EXPECT_EQ(loaded->Raw, state_written ? r3.raw : r2.raw);
    EXPECT_GE(loaded->HighestAccepted, 2u);
    EXPECT_GE(HighWater(dir_), 2u);
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".catalog-")) << e.path();
    }

    // Accepting the same revision again completes it. (After a stop between
    // "state.json" and "high-water" the state record alone carries the
    // highest revision until the next acceptance of a newer one.)
    auto again = store.Accept(testing::CandidateFor(r3));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->HighestAccepted, 3u);
    EXPECT_EQ(store.Load()->Raw, r3.raw);
    EXPECT_GE(HighWater(dir_), 2u);
    auto older = store.Accept(testing::CandidateFor(r2));
    ASSERT_FALSE(older);
    EXPECT_TRUE(errors::Is(older.error(), ErrOlderRevision));
    // Revision 2 is still there to fall back to.
    fs::remove(dir_ / "revisions" / "3" / "catalog.json");
    auto fallback = store.Load();
    ASSERT_TRUE(fallback) << fallback.error().Message();
    EXPECT_EQ(fallback->Raw, r2.raw);
  }
}

TEST_F(StoreProcessTest, LeftoverTemporaryFileIsHarmless) {
  ASSERT_EQ(RunHelper(dir_, 1, 1).status, 0);
  std::ofstream(dir_ / ".catalog-12345") << "{\"schema_version\":";
  Store store(dir_, "1.0.0", "ostrevale.com");
  EXPECT_TRUE(store.Load());
  EXPECT_EQ(RunHelper(dir_, 2, 2).status, 0);
  EXPECT_EQ(store.Load()->Catalog.Revision, 2u);
}

TEST_F(StoreProcessTest, ConcurrentProcessesAreSerialised) {
  ASSERT_EQ(RunHelper(dir_, 1, 1).status, 0);
  // The first holds both locks until the test lets it go; the second
  // waits on the lock file meanwhile and then finds revision 3 accepted.
  testsupport::Child slow({ACCEPT_HELPER, dir_.string(), "3", "3"},
                          {.env = {"PRODUCTCATALOG_HOLD_AT=1"}, .input = true});
  ASSERT_EQ(slow.ReadLine(), "held");
  pid_t fast = Start(dir_, 2, 2);
  auto ended = [fast] {
    siginfo_t info{};
    return ::waitid(P_PID, fast, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == fast;
  };
  // Waiting: the lock file open, and asleep between two tries.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ended() || (HasOpen(fast, dir_ / ".catalog.lock") && testsupport::Blocked(fast)); }));
  EXPECT_FALSE(ended()) << "the second process did not wait for the first";
  slow.CloseInput();
  EXPECT_EQ(testsupport::ExitCode(slow.Wait()), 0);
  Exit fast_exit = Wait(fast);
  EXPECT_EQ(fast_exit.status, 2) << "revision 2 came after 3";

  std::vector<pid_t> many;
  for (int rev = 4; rev <= 9; ++rev) many.push_back(Start(dir_, rev, rev));
  for (pid_t pid : many) {
    Exit e = Wait(pid);
    EXPECT_TRUE(e.status == 0 || e.status == 2) << e.status;
  }
  Store store(dir_, "1.0.0", "ostrevale.com");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Catalog.Revision, 9u);
  EXPECT_EQ(loaded->HighestAccepted, 9u);
  EXPECT_EQ(HighWater(dir_), 9u);
  auto state = parseState([&] {
    std::ifstream in(dir_ / "state.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->Previous);
  EXPECT_TRUE(fs::exists(dir_ / "revisions" / std::to_string(state->Previous->Revision) / "catalog.json"));
}

}  // namespace
}  // namespace productcatalog
