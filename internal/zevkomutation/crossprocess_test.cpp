// The change lock between real processes: a helper (zevkomutation_holder)
// holds a lease while this process asks for one.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zevkomutation/coordinator.h"
#include "zevkomutation/testing/holder_process.h"
#include "zevkomutation/testing/tempdir.h"

namespace zevkomutation {
namespace {

namespace fs = std::filesystem;
using testing::HolderProcess;
using testing::TempDirTest;

class CrossProcessTest : public TempDirTest {
 protected:
  static void SetUpTestSuite() { testing::BecomeSubreaper(); }

  fs::path Lock() const { return root_ / "Quorvantide" / "onboarding.lock"; }
  fs::path Record() const { return root_ / "Quorvantide" / "onboarding.lock.holder"; }

  // Starts a helper holding a lease; fails the test unless it says "ok".
  std::unique_ptr<HolderProcess> Hold(std::vector<std::string> mode) {
    mode.insert(mode.begin(), Lock().string());
    auto helper = std::make_unique<HolderProcess>(mode);
    EXPECT_TRUE(helper->started());
    EXPECT_EQ(helper->ReadLine(), "ok");
    return helper;
  }
};

// What this process is told while the helper holds its lease.
TEST_F(CrossProcessTest, BusyAndHolderRecordTable) {
  enum class Call { kAcquire, kAcquireFor, kAcquireApp };
  struct Case {
    const char* why;
    std::vector<std::string> helper_holds;
    std::optional<std::string> record;  // overwrites the holder record while held
    Call call;
    std::string id;
    // nullopt: admitted; "": BusyError without holder; otherwise the holder.
    // kErrBusyItself: ErrBusy, not a BusyError.
    std::optional<std::string> want;
  };
  const std::string kErrBusyItself = "<ErrBusy itself>";
  const Case cases[] = {
      {"anonymous over anonymous", {"acquire"}, std::nullopt, Call::kAcquire, "", kErrBusyItself},
      {"named over anonymous", {"acquire"}, std::nullopt, Call::kAcquireFor, "saxel", ""},
      {"named over named: holder from the record", {"acquire-for", "corvinel"}, std::nullopt, Call::kAcquireFor,
       "saxel", "corvinel"},
      {"anonymous over named", {"acquire-for", "corvinel"}, std::nullopt, Call::kAcquire, "", kErrBusyItself},
      {"the app of a named lease", {"acquire-for", "corvinel"}, std::nullopt, Call::kAcquireApp, "corvinel",
       "corvinel"},
      {"another app beside a named lease", {"acquire-for", "corvinel"}, std::nullopt, Call::kAcquireApp, "saxel",
       std::nullopt},
      {"an app lease does not block a Zevko change", {"acquire-app", "saxel"}, std::nullopt, Call::kAcquire, "",
       std::nullopt},
      {"named over the app's own lease", {"acquire-app", "saxel"}, std::nullopt, Call::kAcquireFor, "saxel",
       "saxel"},
      {"a record of 65 bytes is not believed", {"acquire"}, std::string(65, 'a'), Call::kAcquireFor, "saxel", ""},
      {"a capitalised record is not believed", {"acquire"}, "Corvinel", Call::kAcquireFor, "saxel", ""},
      {"a record too short for an app id", {"acquire"}, "ab", Call::kAcquireFor, "saxel", ""},
      {"a record with a line end is not believed", {"acquire"}, "corvinel\n", Call::kAcquireFor, "saxel", ""},
      {"a record of 32 characters is believed", {"acquire"}, "c" + std::string(31, 'x'), Call::kAcquireFor,
       "saxel", "c" + std::string(31, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto helper = Hold(c.helper_holds);
    if (c.record) WriteFile(Record(), *c.record);

    Coordinator mutations(Lock());
    auto got = c.call == Call::kAcquire      ? mutations.Acquire()
               : c.call == Call::kAcquireFor ? mutations.AcquireFor(c.id)
                                             : mutations.AcquireApp(c.id);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->Release());
    } else if (*c.want == kErrBusyItself) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrBusy);
    } else {
      ASSERT_FALSE(got);
      const auto* busy = errors::As<BusyError>(got.error());
      ASSERT_NE(busy, nullptr) << got.error().Message();
      EXPECT_EQ(busy->Holder, *c.want);
      EXPECT_TRUE(errors::Is(got.error(), ErrBusy));
      EXPECT_EQ(got.error().Message(), c.want->empty() ? "zevko mutation is already running"
                                                       : "zevko mutation is already running: held by " + *c.want);
    }
    // A refusal left nothing marked here: as soon as the helper lets go,
    // this same coordinator is admitted.
    helper->Send("release");
    EXPECT_EQ(helper->ReadLine(), "released");
    auto after = mutations.AcquireFor("saxel");
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->Release());
    EXPECT_FALSE(fs::exists(Record()));
  }
}

// Asking whether another process holds the global lease: what the helper
// holds decides, asking takes nothing and creates nothing, and this
// process's own lease is not another's.
TEST_F(CrossProcessTest, HeldElsewhereTable) {
  struct Case {
    const char* why;
    std::vector<std::string> helper_holds;
    bool want;
  };
  const Case cases[] = {
      {"an anonymous lease", {"acquire"}, true},
      {"a named lease", {"acquire-for", "corvinel"}, true},
      {"an app's own lease is no global lease", {"acquire-app", "saxel"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto helper = Hold(c.helper_holds);
    Coordinator mutations(Lock());
    auto held = mutations.HeldElsewhere();
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(*held, c.want);
    helper->Send("release");
    EXPECT_EQ(helper->ReadLine(), "released");
    held = mutations.HeldElsewhere();
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_FALSE(*held) << "released";
  }

  Coordinator mutations(Lock());
  {
    auto helper = Hold({"acquire"});
    ASSERT_TRUE(mutations.HeldElsewhere().value_or(false));
    auto refused = mutations.Acquire();
    ASSERT_FALSE(refused) << "the helper still holds it";
    EXPECT_EQ(refused.error(), ErrBusy);
    helper->Send("release");
    EXPECT_EQ(helper->ReadLine(), "released");
  }
  {
    auto helper = Hold({"acquire"});
    helper->Kill();
    auto held = mutations.HeldElsewhere();
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_FALSE(*held) << "the kernel dropped a dead holder's lock";
  }
  auto own = mutations.Acquire();
  ASSERT_TRUE(own) << own.error().Message();
  auto held = mutations.HeldElsewhere();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(*held) << "this process's own lease";
  held = Coordinator(Lock()).HeldElsewhere();
  EXPECT_TRUE(held.value_or(false)) << "the same lease, seen from another coordinator";
  ASSERT_TRUE(own->Release());

  const fs::path nowhere = root_ / "absent" / "onboarding.lock";
  held = Coordinator(nowhere).HeldElsewhere();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(*held);
  EXPECT_FALSE(fs::exists(nowhere.parent_path())) << "asking creates nothing";
  EXPECT_FALSE(Coordinator().HeldElsewhere().value_or(true));
  EXPECT_FALSE(Coordinator(fs::path()).HeldElsewhere().value_or(true));
  const errors::Error unresolved = errors::New("no configuration folder");
  EXPECT_EQ(Coordinator::Unavailable(unresolved).HeldElsewhere().error(), unresolved);
}

TEST_F(CrossProcessTest, AppLeaseRefusalReleasesTheGlobalLeaseAgain) {
  auto helper = Hold({"acquire-app", "saxel"});
  Coordinator mutations(Lock());
  auto got = mutations.AcquireFor("saxel");
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::As<BusyError>(got.error())->Holder, "saxel");
  EXPECT_FALSE(fs::exists(Record()));
  // The global lease went back, in this process and on the file.
  auto other_process = Coordinator(Lock()).Acquire();
  ASSERT_TRUE(other_process) << other_process.error().Message();
  EXPECT_TRUE(other_process->Release());
  auto here = mutations.Acquire();
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_TRUE(here->Release());
}

// A holder that dies without releasing leaves no lock; its record is only a
// hint, cleared or replaced by the next holder.
TEST_F(CrossProcessTest, KilledHolderFreesTheLock) {
  struct Case {
    const char* why;
    bool named_next;  // the next acquisition is AcquireFor("saxel"), else Acquire
    std::optional<std::string> record_after;
  } cases[] = {
      {"the next anonymous lease clears the stale record", false, std::nullopt},
      {"the next named lease replaces the stale record", true, "saxel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto helper = Hold({"acquire-for", "corvinel"});
    ASSERT_EQ(ReadFile(Record()), "corvinel");
    helper->Kill();
    ASSERT_TRUE(fs::exists(Record()));  // the stale record survives its writer

    Coordinator mutations(Lock());
    auto lease = c.named_next ? mutations.AcquireFor("saxel") : mutations.Acquire();
    ASSERT_TRUE(lease) << lease.error().Message();
    if (c.record_after) {
      EXPECT_EQ(ReadFile(Record()), *c.record_after);
    } else {
      EXPECT_FALSE(fs::exists(Record()));
    }
    EXPECT_TRUE(lease->Release());
  }
}

TEST_F(CrossProcessTest, HolderThatEndsWithoutReleasingFreesTheLock) {
  auto helper = Hold({"acquire"});
  helper->CloseInput();
  EXPECT_EQ(helper->Wait(), 0);
  auto lease = Coordinator(Lock()).Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Release());
}

// A child started under a lease inherits no lock descriptor: once the
// holder dies, the lock is free though the child lives on. The control row
// shows that the same test catches an inheritable descriptor.
TEST_F(CrossProcessTest, ChildOfADeadHolderKeepsNoLock) {
  struct Case {
    const char* why;
    std::vector<std::string> helper_args;
    bool expect_free;
  } cases[] = {
      {"the coordinator's descriptors are close-on-exec", {"acquire", "--spawn-child"}, true},
      {"control: an inheritable descriptor keeps the lock in the child", {"leak-child"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::create_directories(Lock().parent_path());
    std::vector<std::string> args = c.helper_args;
    args.insert(args.begin(), Lock().string());
    HolderProcess helper(args);
    ASSERT_TRUE(helper.started());
    if (c.expect_free) {
      ASSERT_EQ(helper.ReadLine(), "ok");
    }
    auto child_line = helper.ReadLine();
    ASSERT_TRUE(child_line && child_line->starts_with("child ")) << child_line.value_or("<nothing>");
    pid_t child = std::stoi(child_line->substr(6));
    ASSERT_GT(child, 0);
    helper.Kill();
    ASSERT_EQ(kill(child, 0), 0) << "the child must outlive the holder for this test";

    auto lease = Coordinator(Lock()).Acquire();
    if (c.expect_free) {
      EXPECT_TRUE(lease) << lease.error().Message();
    } else {
      ASSERT_FALSE(lease);
      EXPECT_EQ(lease.error(), ErrBusy);
    }
    if (lease) {
      EXPECT_TRUE(lease->Release());
    }
    testing::KillAndReap(child);
  }
}

// Many processes take many leases, anonymous and named; each writes a begin
// and an end line under its lease. Two holders at once would interleave.
TEST_F(CrossProcessTest, ManyProcessesNeverHoldAtOnce) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 100;
  const fs::path log = root_ / "log";
  const std::vector<std::string> named = {"", "saxel", "", "corvinel", "", "zevko", "", "tovrin"};
  std::vector<std::unique_ptr<HolderProcess>> helpers;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> args = {Lock().string(), "stress", std::to_string(kRounds), log.string()};
    if (!named[p].empty()) args.push_back(named[p]);
    helpers.push_back(std::make_unique<HolderProcess>(args));
    ASSERT_TRUE(helpers.back()->started());
  }
  for (auto& h : helpers) {
    EXPECT_EQ(h->ReadLine(std::chrono::minutes(4)), "done");
    EXPECT_EQ(h->Wait(), 0);
  }

  std::ifstream in(log);
  std::string line;
  std::optional<std::string> open;  // the "<pid> <i>" of the lease being held
  std::map<std::string, int> per_process;
  int pairs = 0;
  int overlaps = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, pid, round;
    fields >> word >> pid >> round;
    if (word == "begin") {
      if (open) ++overlaps;
      open = pid + " " + round;
    } else if (word == "end") {
      if (open != pid + " " + round) ++overlaps;
      open.reset();
      ++pairs;
      ++per_process[pid];
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(open);
  EXPECT_EQ(pairs, kProcesses * kRounds);
  EXPECT_EQ(per_process.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
}  // namespace zevkomutation
