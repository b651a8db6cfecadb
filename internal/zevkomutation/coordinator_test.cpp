/*
 * Checks the change lock from its callers' side: who is admitted, which error a refusal carries,
 * what lies on disk during and after a lease, and in what order a release undoes things. The rules
 * within one process run twice, with and without a lock file, as both must answer alike. A second
 * Coordinator on the same path plays the part of another process, since its marks are its own and
 * only the files connect the two. Trouble on disk is made with real files, links and modes, while
 * failing unlocks and closes come from a LockOps wrapper that still does the real work.
 */
#include "zevkomutation/coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/syserror.h"
#include "zevkomutation/testing/tempdir.h"

namespace zevkomutation {
namespace {

namespace fs = std::filesystem;
using testing::TempDirTest;

// The holder of a BusyError in the chain; nullopt when there is none.
std::optional<std::string> BusyHolder(const errors::Error& err) {
  // As searches the whole chain, so a wrapped BusyError is found too. Plain ErrBusy gives nullopt,
  // which is not the same answer as a BusyError with an empty holder.
  if (const auto* busy = errors::As<BusyError>(err)) return busy->Holder;
  return std::nullopt;
}

// Does not follow a link, so a link in place of the file would show its own mode. The mask keeps
// the set-id and sticky bits, so a stray one fails a comparison with 0700 or 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BusyErrorTest, TextAndIdentity) {
  EXPECT_EQ(BusyError{}.Error(), "zevko mutation is already running");
  EXPECT_EQ(BusyError{"saxel"}.Error(), "zevko mutation is already running: held by saxel");
  EXPECT_TRUE(BusyError{"saxel"}.Is(ErrBusy));
  // Errors compare by identity, not by text: a new error with the very same words is not ErrBusy.
  EXPECT_FALSE(BusyError{"saxel"}.Is(errors::New("zevko mutation is already running")));

  errors::Error err = NewBusyError("saxel");
  EXPECT_EQ(err.Message(), "zevko mutation is already running: held by saxel");
  EXPECT_TRUE(errors::Is(err, ErrBusy));
  EXPECT_EQ(BusyHolder(err), "saxel");
  // Found behind a wrap too, as callers meet it.
  errors::Error wrapped = errors::Errorf("install: %w", err);
  EXPECT_TRUE(errors::Is(wrapped, ErrBusy));
  EXPECT_EQ(BusyHolder(wrapped), "saxel");
}

TEST(NullTest, NullCoordinatorAndNullLeaseAdmitEverything) {
  Coordinator null;
  EXPECT_FALSE(null);
  for (int round = 0; round < 2; ++round) {  // no bookkeeping: the second round is admitted too
    auto a = null.Acquire();
    auto f = null.AcquireFor("saxel");
    auto p = null.AcquireApp("saxel");
    ASSERT_TRUE(a && f && p);
    EXPECT_TRUE(a->Release());
    EXPECT_TRUE(f->Release());
    EXPECT_TRUE(p->Release());
  }
  EXPECT_TRUE(Lease().Release());
  // The id is still checked first.
  auto refused = null.AcquireFor("ab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "zevkomutation: holder \"ab\" is not an app id");
}

TEST(AppIDTest, MalformedIdsAreRefusedWithTheirText) {
  struct Case {
    std::string id;
    // The id as %q prints it, so that odd bytes stay visible in the message: the line break after
    // "saxel" comes out as a backslash and an n.
    std::string quoted;
    const char* why;
  } cases[] = {
      {"ab", "\"ab\"", "two characters"},
      {std::string(33, 'a'), "\"" + std::string(33, 'a') + "\"", "33 characters"},
      {"Saxel", "\"Saxel\"", "a capital letter"},
      {"saxel-", "\"saxel-\"", "a trailing hyphen"},
      {"1saxel", "\"1saxel\"", "a digit first"},
      {"", "\"\"", "empty"},
      {"../x", "\"../x\"", "a path"},
      {"saxel\n", "\"saxel\\n\"", "a trailing line break"},
  };
  Coordinator in_process{fs::path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto f = in_process.AcquireFor(c.id);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "zevkomutation: holder " + c.quoted + " is not an app id");
    // A malformed id must not look like a busy lock, or a caller would wait for something that can
    // never become free.
    EXPECT_FALSE(errors::Is(f.error(), ErrBusy));
    auto p = in_process.AcquireApp(c.id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "zevkomutation: app " + c.quoted + " is not an app id");
  }
  // Nothing was marked by the refusals.
  auto global = in_process.Acquire();
  ASSERT_TRUE(global) << global.error().Message();
  EXPECT_TRUE(global->Release());

  // Digits and hyphens are fine after the first letter. The lengths sit on the edges of the rule:
  // "abc" has three characters where "ab" was refused, and "z" with 31 zeros has 32 where 33 was
  // refused.
  for (const std::string& id : std::vector<std::string>{"saxel", "abc", "a1-b", "z" + std::string(31, '0')}) {
    SCOPED_TRACE(id);
    auto f = in_process.AcquireFor(id);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(f->Release());
  }
}

TEST(UnavailableTest, EveryAcquisitionGivesTheStoredError) {
  const errors::Error path_error = errors::New("journey: resolve user config directory: no home");
  Coordinator unavailable = Coordinator::Unavailable(path_error);
  // The second round would meet ErrBusy instead of the stored error if the first had left a mark.
  for (int round = 0; round < 2; ++round) {
    auto a = unavailable.Acquire();
    auto f = unavailable.AcquireFor("saxel");
    auto p = unavailable.AcquireApp("saxel");
    ASSERT_FALSE(a);
    ASSERT_FALSE(f);
    ASSERT_FALSE(p);
    // Compared with ==, not errors::Is: the stored error has to come back as it is, without a
    // wrap.
    EXPECT_EQ(a.error(), path_error);
    EXPECT_EQ(f.error(), path_error);
    EXPECT_EQ(p.error(), path_error);
  }
}

// The rules within one process, checked on a coordinator without a file
// and on one with a file: they must not differ.
class InProcessRulesTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // With the parameter true the lock lies in the test's own folder; with false the path is empty
  // and the marks in memory are all there is.
  fs::path LockPath() const { return GetParam() ? root_ / "onboarding.lock" : fs::path(); }
};

// Each case has a fresh coordinator, takes the held leases in order and then makes one more call,
// whose answer is checked before everything is released and tried again.
TEST_P(InProcessRulesTest, BusyAnswers) {
  // kErrBusyItself asks for equality with ErrBusy, the answer of the anonymous Acquire.
  // kBusyHolder asks for a BusyError in the chain with exactly the expected holder, which is empty
  // when the lease in the way is anonymous.
  enum class Want { kOk, kErrBusyItself, kBusyHolder };
  using Call = std::function<errors::Result<Lease>(const Coordinator&)>;
  auto acquire = [](const Coordinator& c) { return c.Acquire(); };
  auto acquire_for = [](std::string id) { return Call([id](const Coordinator& c) { return c.AcquireFor(id); }); };
  auto acquire_app = [](std::string id) { return Call([id](const Coordinator& c) { return c.AcquireApp(id); }); };
  struct Case {
    const char* why;
    std::vector<Call> held;
    Call call;
    Want want;
    std::string holder;
  } cases[] = {
      {"a second anonymous lease is ErrBusy itself", {acquire}, acquire, Want::kErrBusyItself, ""},
      {"named over anonymous: no holder", {acquire}, acquire_for("saxel"), Want::kBusyHolder, ""},
      {"named over named: the holder in memory", {acquire_for("corvinel")}, acquire_for("saxel"),
       Want::kBusyHolder, "corvinel"},
      {"anonymous over named", {acquire_for("corvinel")}, acquire, Want::kErrBusyItself, ""},
      {"the app of a named lease", {acquire_for("corvinel")}, acquire_app("corvinel"), Want::kBusyHolder,
       "corvinel"},
      {"another app beside a named lease", {acquire_for("corvinel")}, acquire_app("saxel"), Want::kOk, ""},
      {"an app lease does not block a Zevko change", {acquire_app("saxel")}, acquire, Want::kOk, ""},
      {"a second lease of one app", {acquire_app("saxel")}, acquire_app("saxel"), Want::kBusyHolder, "saxel"},
      {"named over the app's own lease", {acquire_app("saxel")}, acquire_for("saxel"), Want::kBusyHolder,
       "saxel"},
      {"different apps at once", {acquire_app("saxel"), acquire_app("corvinel")}, acquire_app("zevko"),
       Want::kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Coordinator mutations(LockPath());
    std::vector<Lease> held;
    for (const auto& h : c.held) {
      auto lease = h(mutations);
      ASSERT_TRUE(lease) << lease.error().Message();
      // The copy shares the lease, so it stays held when the local result goes out of scope at the
      // end of this round.
      held.push_back(*lease);
    }
    // The case "named over the app's own lease" goes furthest: AcquireFor("saxel") gets the global
    // lease, then finds saxel among the apps, so it must give the global lease back before it
    // answers with a BusyError.
    auto got = c.call(mutations);
    switch (c.want) {
      case Want::kOk:
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(got->Release());
        break;
      case Want::kErrBusyItself:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ErrBusy);
        break;
      case Want::kBusyHolder:
        ASSERT_FALSE(got);
        EXPECT_TRUE(errors::Is(got.error(), ErrBusy));
        EXPECT_EQ(BusyHolder(got.error()), c.holder);
        // Holds for the empty holder too, where the text is that of ErrBusy with nothing after it.
        EXPECT_EQ(got.error().Message(), BusyError{c.holder}.Error());
        break;
    }
    // A refusal undoes its own marks and leaves the held leases alone:
    // once those are released, everything is free again.
    for (auto& lease : held) EXPECT_TRUE(lease.Release());
    // These two leases need the global mark and those of saxel and corvinel, which are all the
    // marks the held leases can have set. They are out together, as an app lease does not conflict
    // with another app's named one.
    auto global = mutations.AcquireFor("saxel");
    ASSERT_TRUE(global) << global.error().Message();
    auto other = mutations.AcquireApp("corvinel");
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_TRUE(global->Release());
    EXPECT_TRUE(other->Release());
    // The named lease just released wrote a record, so its absence shows that the release removed
    // it.
    if (GetParam()) {
      EXPECT_FALSE(fs::exists(root_ / "onboarding.lock.holder"));
    }
  }
}

TEST_P(InProcessRulesTest, ConcurrentAcquireAdmitsExactlyOne) {
  Coordinator mutations(LockPath());
  constexpr int kThreads = 16;
  // Lets all threads go at once, so that their calls really overlap.
  std::latch start(kThreads);
  std::atomic<int> admitted = 0;
  std::atomic<int> busy = 0;
  std::vector<Lease> leases(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto lease = mutations.Acquire();
      if (lease) {
        ++admitted;
        // Each thread writes only its own slot, so no mutex is needed. The lease must outlive the
        // thread: dropped here, it would be released, and a later thread could rightly be admitted
        // as a second one.
        leases[i] = *lease;
      } else if (lease.error() == ErrBusy) {
        ++busy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  // With 16 threads, 15 must be refused as busy. Any other error is counted on neither side and so
  // fails this line.
  EXPECT_EQ(busy, kThreads - 1);
  // All but one of these are null leases, whose release succeeds and does nothing.
  for (auto& lease : leases) EXPECT_TRUE(lease.Release());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutFile, InProcessRulesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "NoFile"; });

class FilesTest : public TempDirTest {};

TEST_F(FilesTest, EmptyPathTouchesNoFile) {
  // The working folder belongs to the whole process. The destructor puts it back even when a
  // failed ASSERT leaves the test early.
  struct RestoreWorkingFolder {
    fs::path before = fs::current_path();
    ~RestoreWorkingFolder() { fs::current_path(before); }
  };
  {
    RestoreWorkingFolder restore;
    // A file made by mistake from the empty path would have a relative name such as
    // "app-saxel.lock" and land in the working folder. With root_ as that folder, the check at the
    // end sees it.
    fs::current_path(root_);
    Coordinator in_process{fs::path()};
    auto named = in_process.AcquireFor("saxel");
    ASSERT_TRUE(named);
    auto anonymous_elsewhere = Coordinator(fs::path()).Acquire();  // separate bookkeeping, no file
    ASSERT_TRUE(anonymous_elsewhere);
    EXPECT_TRUE(named->Release());
    EXPECT_TRUE(anonymous_elsewhere->Release());
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FilesTest, NamedLeaseLaysOutItsFilesAndCleansTheRecord) {
  const fs::path folder = root_ / "config" / "Quorvantide";
  const fs::path lock = folder / "onboarding.lock";
  Coordinator mutations(lock);
  auto lease = mutations.AcquireFor("saxel");
  ASSERT_TRUE(lease) << lease.error().Message();

  // Neither folder existed before, so both missing levels must be created for the owner alone, not
  // just the last one.
  EXPECT_EQ(ModeOf(root_ / "config"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(lock), 0600u);
  EXPECT_EQ(ModeOf(folder / "app-saxel.lock"), 0600u);
  EXPECT_EQ(ModeOf(folder / "onboarding.lock.holder"), 0600u);
  EXPECT_EQ(ReadFile(folder / "onboarding.lock.holder"), "saxel");  // bare bytes, no line end

  EXPECT_TRUE(lease->Release());
  // Only the record goes; the lock files stay, empty, for ever.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // Removing a lock file at release could split the lock: one process might still hold the old
  // file while another creates and locks a new one under the same name.
  EXPECT_EQ(names, (std::set<std::string>{"onboarding.lock", "app-saxel.lock"}));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_EQ(fs::file_size(folder / "app-saxel.lock"), 0u);
}

TEST_F(FilesTest, AnonymousAcquireRemovesAStaleRecord) {
  const fs::path lock = root_ / "onboarding.lock";
  // A record with no lock behind it is what a process leaves when it dies under a named lease.
  WriteFile(root_ / "onboarding.lock.holder", "corvinel");
  Coordinator mutations(lock);
  auto lease = mutations.Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  // The record may go because the file lock was won first: no living holder of a named lease can
  // still stand behind it.
  EXPECT_FALSE(fs::exists(root_ / "onboarding.lock.holder"));
  EXPECT_TRUE(lease->Release());
}

// Two coordinators of one process on one path conflict through the file,
// as two handles do on Windows. Classic per-process record locks would
// let the second in (and drop the first on any close).
TEST_F(FilesTest, TwoCoordinatorsOnOnePathConflict) {
  const fs::path lock = root_ / "onboarding.lock";
  Coordinator first(lock);
  Coordinator second(lock);
  auto held = first.AcquireFor("corvinel");
  ASSERT_TRUE(held);
  auto other = second.AcquireFor("saxel");
  ASSERT_FALSE(other);
  // The second coordinator has no mark of its own in the way, so it gets as far as the file, fails
  // there and looks up the holder on disk.
  EXPECT_EQ(BusyHolder(other.error()), "corvinel");  // read from the record
  auto anonymous = second.Acquire();
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error(), ErrBusy);
  EXPECT_TRUE(held->Release());
  // The second coordinator has been refused twice by now. Had either refusal left its busy mark
  // set, this call would fail although the file is free.
  auto now = second.Acquire();
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_TRUE(now->Release());
}

// The user's configuration folder kept elsewhere and linked in: the lock
// files lie at the link's target, and the holder record is read back
// through the same link.
TEST_F(FilesTest, ALinkedFolderAboveTheLockIsFollowed) {
  fs::create_directory(root_ / "kept");
  fs::create_directory_symlink(root_ / "kept", root_ / "config");
  const fs::path lock = root_ / "config" / "Quorvantide" / "onboarding.lock";
  auto held = Coordinator(lock).AcquireFor("corvinel");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(ReadFile(root_ / "kept" / "Quorvantide" / "onboarding.lock.holder"), "corvinel");
  EXPECT_EQ(ModeOf(root_ / "kept" / "Quorvantide"), 0700u);
  // A new coordinator knows nothing of the first one's marks, so the name "corvinel" can only have
  // come from the record.
  auto other = Coordinator(lock).AcquireFor("saxel");
  ASSERT_FALSE(other);
  EXPECT_EQ(BusyHolder(other.error()), "corvinel");
  EXPECT_TRUE(held->Release());
}

// A folder above the lock that another account may change is refused by
// name, and is no busy lock.
TEST_F(FilesTest, AFolderAnotherAccountCanChangeIsRefused) {
  // Only root may give a folder to another account, and without that the first case could not be
  // set up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  struct Case {
    const char* why;
    std::function<int(const char*)> spoil;
  } cases[] = {
      {"owned by another account", [](const char* p) { return ::chown(p, 65534, 65534); }},
      {"writable by others", [](const char* p) { return ::chmod(p, 0777); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path shared = root_ / ("shared" + std::to_string(n++));
    fs::create_directory(shared);
    ASSERT_EQ(c.spoil(shared.c_str()), 0);
    auto got = Coordinator(shared / "Quorvantide" / "onboarding.lock").Acquire();
    ASSERT_FALSE(got);
    EXPECT_FALSE(errors::Is(got.error(), ErrBusy));
    EXPECT_TRUE(errors::Is(got.error(), platform::ErrUnsafeFolder)) << got.error().Message();
    // The temporary folder may itself be reached through a link, so the resolved path is the one
    // looked for in the message.
    EXPECT_NE(got.error().Message().find(fs::canonical(shared).string()), std::string::npos) << got.error().Message();
    // The refusal has to come before anything is created inside the folder.
    EXPECT_FALSE(fs::exists(shared / "Quorvantide"));
  }
}

// Failures other than a held lock come back unchanged and leave no mark.
TEST_F(FilesTest, FileSystemFailuresAreReturnedAndUndone) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& base)> break_it;
    std::function<void(const fs::path& base)> mend_it;
    bool global_fails;  // the global lock file cannot be had
    bool folder_fails;  // nor can any file of the folder
    // Looked for in the chain of each call that is expected to fail.
    errors::Error sentinel;
  } cases[] = {
      {"a folder of the path is a file",
       [](const fs::path& b) { WriteFile(b / "state", ""); }, [](const fs::path& b) { fs::remove(b / "state"); },
       true, true, platform::ErrNotExist},
      {"a folder of the path is a loop of links",
       [](const fs::path& b) {
         // "state" leads to "loop" and "loop" back to "state", so following either one never
         // arrives at a folder.
         fs::create_directory_symlink(b / "loop", b / "state");
         fs::create_directory_symlink(b / "state", b / "loop");
       },
       [](const fs::path& b) {
         fs::remove(b / "state");
         fs::remove(b / "loop");
       },
       true, true, platform::ErrUnsafeFolder},
      {"the lock file is a link",
       [](const fs::path& b) {
         fs::create_directory(b / "state");
         WriteFile(b / "target", "");
         fs::create_symlink(b / "target", b / "state" / "onboarding.lock");
       },
       [](const fs::path& b) { fs::remove(b / "state" / "onboarding.lock"); }, true, false, platform::ErrSymlink},
      {"the app lock file is a link",
       [](const fs::path& b) {
         // Only the app's file is spoiled, so AcquireFor already holds the global lock, with its
         // record written, when it fails. It has to take both back.
         fs::create_directory(b / "state");
         WriteFile(b / "target", "");
         fs::create_symlink(b / "target", b / "state" / "app-saxel.lock");
       },
       [](const fs::path& b) { fs::remove(b / "state" / "app-saxel.lock"); }, false, false, platform::ErrSymlink},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path base = root_ / std::to_string(n++);
    fs::create_directory(base);
    c.break_it(base);
    Coordinator mutations(base / "state" / "onboarding.lock");

    // The named lease needs both files; the others one each.
    const bool app_fails = !c.global_fails || c.folder_fails;
    // With a linked onboarding.lock, app_fails is !true || false, so AcquireApp is the one call
    // that succeeds. With a linked app-saxel.lock it is !false || false, and Acquire is the one
    // that does.
    const struct {
      std::function<errors::Result<Lease>()> call;
      bool fails;
    } calls[] = {
        {[&] { return mutations.Acquire(); }, c.global_fails},
        {[&] { return mutations.AcquireFor("saxel"); }, true},
        {[&] { return mutations.AcquireApp("saxel"); }, app_fails},
    };
    for (const auto& call : calls) {
      auto got = call.call();
      if (!call.fails) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(got->Release());
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_FALSE(errors::Is(got.error(), ErrBusy)) << got.error().Message();
      EXPECT_TRUE(errors::Is(got.error(), c.sentinel)) << got.error().Message();
    }
    std::error_code ec;  // a loop of links has no status at all
    EXPECT_FALSE(fs::exists(base / "state" / "onboarding.lock.holder", ec));

    c.mend_it(base);
    // The same coordinator is used again after the repair, so a mark left by any of the failed
    // calls would show up here as busy.
    auto named = mutations.AcquireFor("saxel");
    ASSERT_TRUE(named) << named.error().Message();
    EXPECT_TRUE(named->Release());
  }
}

// Lock operations that count calls, note the order of events and fail on
// demand for chosen file names. They always unlock and close for real.
struct Recorder {
  std::mutex mu;  // guards everything below
  std::vector<std::string> events;
  std::set<std::string> fail_unlock;
  std::set<std::string> fail_close;
  // The unlock wrapper looks for this file to tell whether the record is still there.
  fs::path holder_record;
  int unlocks = 0;
  int closes = 0;
};

// Errors of their own, so that comparing by identity shows which of two failures was kept.
const errors::Error kUnlockFailed = errors::New("unlock failed in this test");
const errors::Error kCloseFailed = errors::New("close failed in this test");

LockOps RecordingOps(std::shared_ptr<Recorder> r) {
  LockOps real = LinuxLockOps();
  // Gets the file's name from the open descriptor, so it has to run before the real close;
  // afterwards the number may be invalid or stand for another file.
  auto name_of = [](int fd) {
    auto p = platform::FinalPath(fd);
    return p ? p->filename().string() : std::string("?");
  };
  LockOps ops = real;
  ops.unlock = [r, real, name_of](int fd) -> errors::Result<void> {
    std::string name = name_of(fd);
    // The real unlock runs whatever the test asks for. A demanded failure changes only the answer,
    // so the file is free again and later acquisitions are not disturbed.
    auto done = real.unlock(fd);
    std::lock_guard lock(r->mu);
    ++r->unlocks;
    // Looked up after the unlock, so the note means that the record outlived this file's lock.
    r->events.push_back("unlock " + name + (fs::exists(r->holder_record) ? " (record present)" : ""));
    if (r->fail_unlock.contains(name)) return kUnlockFailed;
    return done;
  };
  ops.close = [r, real, name_of](int fd) -> errors::Result<void> {
    std::string name = name_of(fd);
    auto done = real.close(fd);
    std::lock_guard lock(r->mu);
    ++r->closes;
    r->events.push_back("close " + name);
    if (r->fail_close.contains(name)) return kCloseFailed;
    return done;
  };
  return ops;
}

class ReleaseTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    recorder_ = std::make_shared<Recorder>();
    recorder_->holder_record = root_ / "onboarding.lock.holder";
  }
  // Each call gives a coordinator with fresh marks, while events and counts go on adding up in the
  // one recorder.
  Coordinator Recorded() { return Coordinator(root_ / "onboarding.lock", RecordingOps(recorder_)); }
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(ReleaseTest, NamedLeaseReleasesAppThenRecordThenGlobal) {
  Coordinator mutations = Recorded();
  auto lease = mutations.AcquireFor("saxel");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->Release());
  // The lease handed out is the app's and the global one follows as its next, hence this order.
  // The note is missing at the second unlock because the record is removed just before it.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{
                                   "unlock app-saxel.lock (record present)",
                                   "close app-saxel.lock",
                                   "unlock onboarding.lock",
                                   "close onboarding.lock",
                               }));
}

TEST_F(ReleaseTest, FirstFailureIsKeptAndMarksAreClearedAllTheSame) {
  struct Case {
    const char* why;
    bool named;
    std::set<std::string> fail_unlock;
    std::set<std::string> fail_close;
    // What every call of Release must answer; nullopt stands for success.
    std::optional<errors::Error> want;
  } cases[] = {
      {"unlock fails", false, {"onboarding.lock"}, {}, kUnlockFailed},
      {"close fails after a good unlock", false, {}, {"onboarding.lock"}, kCloseFailed},
      {"unlock failure wins over close failure", false, {"onboarding.lock"}, {"onboarding.lock"}, kUnlockFailed},
      {"the app lease's failure comes first", true, {"app-saxel.lock"}, {"onboarding.lock"}, kUnlockFailed},
      {"the global lease's failure when the app's went well", true, {}, {"onboarding.lock"}, kCloseFailed},
      {"no failure", true, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Coordinator mutations = Recorded();
    {
      std::lock_guard lock(recorder_->mu);
      recorder_->fail_unlock = c.fail_unlock;
      recorder_->fail_close = c.fail_close;
      // The recorder serves all cases, so the counts start from zero to cover this one alone.
      recorder_->unlocks = recorder_->closes = 0;
    }
    auto lease = c.named ? mutations.AcquireFor("saxel") : mutations.Acquire();
    ASSERT_TRUE(lease);

    // Many tasks release at once; one release happens and all see its result.
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::optional<errors::Error>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = lease->Release();
        if (!r) seen[i] = r.error();
      });
    }
    for (auto& t : threads) t.join();
    auto again = lease->Release();
    // A thread that comes second must get the stored failure and not a success of its own. In the
    // case with two failures, the app's unlock error hides the close error of the global lease,
    // which is released all the same.
    for (const auto& s : seen) EXPECT_EQ(s, c.want);
    EXPECT_EQ(errors::ErrOf(again), c.want);
    {
      std::lock_guard lock(recorder_->mu);
      // Nine calls of Release, eight from threads and one after them, still unlock each file once:
      // two files for a named lease, one for an anonymous one.
      EXPECT_EQ(recorder_->unlocks, c.named ? 2 : 1);
      EXPECT_EQ(recorder_->closes, c.named ? 2 : 1);
      // The demands must go before the next lease, whose release is expected to succeed on the
      // same file names.
      recorder_->fail_unlock.clear();
      recorder_->fail_close.clear();
    }
    // Same coordinator as before, so this fails if a failed unlock or close kept the marks from
    // being cleared.
    auto next = mutations.AcquireFor("saxel");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->Release());
  }
}

TEST_F(ReleaseTest, DroppingTheLastCopyReleases) {
  Coordinator mutations = Recorded();
  {
    auto lease = mutations.AcquireFor("saxel");
    ASSERT_TRUE(lease);
    // Two owners of one lease. The first to go out of scope must change nothing, and the second
    // releases the app lease and the global one behind it.
    Lease copy = *lease;
  }
  auto again = mutations.AcquireFor("saxel");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(Coordinator(root_ / "onboarding.lock").Acquire());  // the file lock is real again
  EXPECT_TRUE(again->Release());
}

// Many tasks of one process acquire and release every kind of lease,
// releasing some from another task; at no point are two global leases or
// two leases of one app out. Run under ThreadSanitizer too.
TEST_F(ReleaseTest, MixedConcurrentUseKeepsTheRules) {
  // Uses the real lock operations: the recorder's mutex would put the releasing tasks in an order
  // and could hide a race between them.
  Coordinator mutations(root_ / "onboarding.lock");
  const std::vector<std::string> apps = {"saxel", "corvinel", "zevko"};
  std::atomic<int> global_out = 0;
  std::vector<std::atomic<int>> app_out(apps.size());
  std::atomic<int> violations = 0;
  std::mutex handoff_mu;  // guards handoff
  std::vector<std::function<void()>> handoff;

  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t a = static_cast<std::size_t>(t + i) % apps.size();
        const int kind = (t * 7 + i) % 3;
        auto lease = kind == 0 ? mutations.Acquire() : kind == 1 ? mutations.AcquireFor(apps[a]) : mutations.AcquireApp(apps[a]);
        if (!lease) {
          // Being refused as busy is normal here; any other failure counts as a violation.
          if (!errors::Is(lease.error(), ErrBusy)) ++violations;
          continue;
        }
        const bool global = kind != 2;
        const bool app = kind != 0;
        // fetch_add gives the value from before, so anything but 0 means that another global lease
        // was out at this moment.
        if (global && global_out.fetch_add(1) != 0) ++violations;
        if (app && app_out[a].fetch_add(1) != 0) ++violations;
        // The counters go down before the release. The other way round, a task admitted right
        // after the release could still find a 1 and report a violation that never was. The
        // captured copy keeps the lease alive beyond this round.
        auto undo = [&, lease = *lease, global, app, a] {
          if (global) global_out.fetch_sub(1);
          if (app) app_out[a].fetch_sub(1);
          if (!lease.Release()) ++violations;
        };
        if (i % 4 == 0) {
          std::lock_guard lock(handoff_mu);
          handoff.push_back(std::move(undo));  // released by whichever task comes next
        } else {
          undo();
        }
        std::function<void()> pending;
        {
          std::lock_guard lock(handoff_mu);
          // Leases are put in at rounds divisible by four and taken out at odd ones, often by
          // another thread. Until then a waiting global lease keeps the others busy.
          if (!handoff.empty() && i % 2 == 1) {
            pending = std::move(handoff.back());
            handoff.pop_back();
          }
        }
        // Run outside handoff_mu, since a release works on files and would hold up every other
        // task at the handoff.
        if (pending) pending();
      }
    });
  }
  for (auto& t : threads) t.join();
  // A refused task skips the handoff through continue, so leases may be left over. They must be
  // released before the last check, which needs the global lease and saxel's.
  for (auto& undo : handoff) undo();
  EXPECT_EQ(violations, 0);
  auto free_again = mutations.AcquireFor("saxel");
  ASSERT_TRUE(free_again) << free_again.error().Message();
  EXPECT_TRUE(free_again->Release());
}

}  // namespace
}  // namespace zevkomutation
