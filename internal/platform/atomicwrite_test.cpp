/*
 * Exercises whole-file replacement on real temporary folders, looking at the target's content and
 * at the names left beside it. Fixed random bytes make temporary names predictable, so collisions
 * and name formats can be checked exactly. Step functions that fail on demand show what each
 * failure leaves behind, and a forked writer killed in mid-loop checks what concurrent readers
 * see.
 */
#include "platform/atomicwrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

// Sorted because directory iteration has no defined order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesWholeAndOwnerOnly) {
  TempDir dir;
  dir.Write("catalog-check.json", "old");
  // The old file starts readable by others, so the 0600 found below comes from the new file's mode
  // and is not carried over from the one replaced.
  fs::permissions(dir / "catalog-check.json", fs::perms(0644));
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".catalog-check-";
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "catalog-check.json", "new content", options));
  EXPECT_EQ(dir.Read("catalog-check.json"), "new content");
  EXPECT_EQ(fs::status(dir / "catalog-check.json").permissions(), fs::perms(0600));
  // The target being the only name shows that the temporary file was renamed, not copied.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"catalog-check.json"});

  // Covers a target that does not exist yet, empty content and the default options together.
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "fresh", ""));
  EXPECT_EQ(dir.Read("fresh"), "");
}

TEST(WriteFileAtomic, RefusesAFolderReachedThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto result = platform::WriteFileAtomic(dir / "alias/state.json", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), platform::ErrSymlink));
  // Still empty: the refusal comes before a temporary file is created behind the link.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

// The rename acts on the name in the folder, so the link itself gives way to a regular file and
// the file it pointed to keeps its content.
TEST(WriteFileAtomic, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  dir.Write("victim", "keep");
  fs::create_symlink(dir / "victim", dir / "state.json");
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "state.json", "mine"));
  EXPECT_EQ(dir.Read("victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(dir.Read("state.json"), "mine");
}

TEST(CreateTempAt, GivesUpAfterTheAttemptsAndLeavesTheTarget) {
  TempDir dir;
  dir.Write("target", "old");
  platform::AtomicWriteOptions options;
  // Sixteen bytes of 0x11 print as 32 ones, so each of the 100 default attempts asks for the name
  // occupied below.
  options.random16 = [] { return errors::Result<std::string>(std::string(16, '\x11')); };
  options.temp_prefix = ".t-";
  dir.Write(".t-" + std::string(32, '1') + ".tmp", "occupied");
  auto result = platform::WriteFileAtomic(dir / "target", "new", options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), platform::ErrExist));
  EXPECT_EQ(dir.Read("target"), "old");

  int calls = 0;
  // The first call repeats the occupied name and the second gives a free one, so exactly two calls
  // prove a single retry.
  options.random16 = [&]() -> errors::Result<std::string> {
    if (++calls == 1) return std::string(16, '\x11');
    return std::string(16, '\x22');
  };
  auto folder = platform::OpenFolderNoFollow(dir.path());
  auto temp = platform::CreateTempAt(folder->get(), options);
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->name, ".t-" + std::string(32, '2') + ".tmp");
  EXPECT_EQ(calls, 2);

  // A failing random source is no collision: it ends the creation without a name being tried.
  options.random16 = [] { return errors::Result<std::string>(errors::New("no randomness")); };
  EXPECT_FALSE(platform::CreateTempAt(folder->get(), options));
}

TEST(CreateTempAt, DecimalNamesAndTheCallersOwnFailureWhenNoNameIsFree) {
  TempDir dir;
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".catalog-";
  options.temp_suffix = "";
  options.digits = platform::AtomicWriteOptions::Digits::kDecimal;
  // The first eight bytes form the number 42; the eight 0xff bytes after them would show in the
  // name if they were used.
  options.random16 = [] { return errors::Result<std::string>(std::string(7, '\0') + '\x2a' + std::string(8, '\xff')); };
  auto folder = platform::OpenFolderNoFollow(dir.path());
  auto temp = platform::CreateTempAt(folder->get(), options);
  ASSERT_TRUE(temp) << temp.error().Message();
  EXPECT_EQ(temp->name, ".catalog-42");

  options.digits = platform::AtomicWriteOptions::Digits::kShortHex;
  // The first eight bytes give the 16 digits expected below, and the trailing 0xff bytes must
  // again be left out.
  options.random16 = [] { return errors::Result<std::string>(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef") + std::string(8, '\xff')); };
  auto short_hex = platform::CreateTempAt(folder->get(), options);
  ASSERT_TRUE(short_hex) << short_hex.error().Message();
  EXPECT_EQ(short_hex->name, ".catalog-0123456789abcdef");

  // The file from the short hexadecimal case still exists and the random bytes are unchanged, so
  // every attempt collides and the caller's own error comes back as it was given.
  const errors::Error full = errors::New("no free name");
  options.no_free_name = full;
  auto again = platform::CreateTempAt(folder->get(), options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), full);
}

// What each failing step leaves behind, by the options' removal policy.
TEST(WriteFileAtomic, WhatAFailedStepLeaves) {
  using Removal = platform::AtomicWriteOptions::Removal;
  enum class Step { kAccept, kWrite, kSync, kReplace };
  struct Case {
    const char* name;
    Step step;
    Removal removal;
    bool removal_fails;
    bool temp_left;
    bool removal_reported;
  };
  // The flush case uses kUntilFlushed on purpose: a file whose flush failed does not count as
  // flushed and is still removed. The two rename cases differ only in the policy, and so in
  // whether the temporary file stays.
  const Case cases[] = {
      {"refused after creation", Step::kAccept, Removal::kEveryFailure, false, false, false},
      {"write fails", Step::kWrite, Removal::kEveryFailure, false, false, false},
      {"flush fails", Step::kSync, Removal::kUntilFlushed, false, false, false},
      {"rename fails", Step::kReplace, Removal::kEveryFailure, false, false, false},
      {"rename fails, kept once flushed", Step::kReplace, Removal::kUntilFlushed, false, true, false},
      {"write fails and so does the removal", Step::kWrite, Removal::kEveryFailure, true, true, true},
  };
  for (const Case& c : cases) {
    for (bool report : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (report ? ", removal reported" : ", removal ignored"));
      TempDir dir;
      dir.Write("target", "old");
      const errors::Error fail = errors::New("step failed");
      const errors::Error cannot_remove = errors::New("cannot remove");
      platform::AtomicWriteOptions options;
      options.removal = c.removal;
      options.report_removal_failure = report;
      // Fails only at the step the case names and lets the others succeed, so the write reaches
      // that step and stops there.
      auto failing = [&](Step step) { return c.step == step ? errors::Result<void>(fail) : errors::Ok(); };
      options.steps.accept = [&](int) { return failing(Step::kAccept); };
      options.steps.write = [&](int fd, std::string_view bytes) -> errors::Result<void> {
        TRY(failing(Step::kWrite));
        return platform::WriteAll(fd, bytes);
      };
      options.steps.sync = [&](int) { return failing(Step::kSync); };
      // Never renames anything, even on success, so in the rename cases the temporary name still
      // exists when the cleanup looks for it.
      options.steps.replace = [&](int, std::string_view, std::string_view) { return failing(Step::kReplace); };
      if (c.removal_fails) {
        // Removes nothing, which is why this case expects the temporary file to be left whether or
        // not the failure is reported.
        options.steps.remove = [&](int, std::string_view, int) -> errors::Result<void> { return cannot_remove; };
      }
      auto got = platform::WriteFileAtomic(dir / "target", "new", options);
      ASSERT_FALSE(got);
      // The step's own error must be found even when the removal's error is joined to it.
      EXPECT_TRUE(errors::Is(got.error(), fail));
      EXPECT_EQ(errors::Is(got.error(), cannot_remove), c.removal_reported && report);
      EXPECT_EQ(dir.Read("target"), "old");
      // Two names are the target and the leftover temporary file; one is the target alone.
      EXPECT_EQ(Names(dir.path()).size(), c.temp_left ? 2u : 1u);
    }
  }
}

// A reader never sees a partial file while another process replaces it,
// and a writer killed at any moment leaves the old or the new content.
TEST(WriteFileAtomic, ReadersSeeOldOrNewEvenWhenTheWriterIsKilled) {
  TempDir dir;
  const std::size_t size = 256 * 1024;
  // Written before the fork so that the first read already finds a complete file.
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "record", std::string(size, 'A')));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Rounds alternate between all B and all A, starting with B, so a mix of two versions would
    // show as two different letters. The loop ends only by a failed write or the kill.
    for (int i = 0;; ++i) {
      if (!platform::WriteFileAtomic(dir / "record", std::string(size, i % 2 ? 'A' : 'B'))) _exit(1);
    }
  }
  // The full size rules out a truncated file, and a single repeated letter rules out a mixed one.
  auto check = [&] {
    std::string content = dir.Read("record");
    ASSERT_EQ(content.size(), size);
    ASSERT_TRUE(content.find_first_not_of(content[0]) == std::string::npos);
  };
  // These reads run while the child keeps replacing the file.
  for (int i = 0; i < 200; ++i) check();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal shows that the writer was still running when killed; a failed write would have
  // ended it with exit code 1.
  EXPECT_TRUE(WIFSIGNALED(status));
  // The kill may have landed between any two steps, so the content is checked once more with no
  // writer left.
  check();
}

}  // namespace
