/*
 * Tests the first-steps checklist from the outside: its exact JSON, the rules that close a step,
 * and how refreshes and writes behave when readers are late, the state file is bad or calls
 * overlap. Readers builds a Config from canned answers, and tests swap in lambdas that block on a
 * Door or watch their context. MemoryStore stands in for the state file where a load must be held
 * or a write must fail; the StateFile fixture uses the real store on a temporary directory. Time
 * comes from fake clocks, so the timestamps in the expected text follow from kNow.
 */
#include "guidance/guidance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "context/testing/fakes.h"
#include "logging/testing/capture.h"
#include "platform/testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using guidance::Snapshot;
using guidance::Step;

const context::Time kNow = context::Time(std::chrono::seconds(1'767'323'045));  // 2026-01-02T03:04:05Z

// A door a probe or a store waits at until the test opens it; shared with
// tasks that may outlive the call that started them.
struct Door {
  // Guards the three flags. They are only ever set, never cleared, so it does not matter whether a
  // signal comes before or after the wait for it, but a Door serves for one passage only.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  bool passed = false;

  // Called by the side being held. It reports its arrival before blocking and has no time limit,
  // so a test that holds someone here must call Open.
  void Wait() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Only records a signal and does not wait for Open, so a test can also use it alone to learn
  // that a task got to a certain point.
  void Pass() {
    std::lock_guard lock(mu);
    passed = true;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // The limit of 30 seconds turns a signal that never comes into a failed assertion instead of a
  // hanging test.
  bool WaitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return reached; });
  }
  bool WaitPassed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return passed; });
  }
};

nodehealth::Snapshot Health(std::string state) {
  nodehealth::Snapshot s;
  s.state = std::move(state);
  return s;
}

// The id is built before the outcome is moved out of the list; the other way round it would read a
// moved-from string. "Failed" becomes run "r-Failed", and two equal outcomes share one id.
nodeactivity::Snapshot Runs(std::vector<std::string> outcomes) {
  nodeactivity::Snapshot s;
  s.state = "ready";
  for (auto& outcome : outcomes) {
    nodeactivity::RecentRun run;
    run.runId = "r-" + outcome;
    run.outcome = std::move(outcome);
    s.recent.push_back(std::move(run));
  }
  return s;
}

// The two strings are the times of the first and the last run, in that order; an empty one means
// no such time.
nodeclient::FactsResponse Facts(std::int64_t workflows, std::string first, std::string last = "") {
  return nodeclient::FactsResponse{workflows, std::move(first), std::move(last)};
}

// Reduces steps to their done flags by position: node running, editor opened, workflow exists,
// first run. {true, false, true, false} therefore means a running node with a workflow, but no
// opened editor and no finished run.
std::vector<bool> DoneOf(const std::vector<Step>& steps) {
  std::vector<bool> done;
  for (const auto& s : steps) done.push_back(s.Done);
  return done;
}

// A snapshot without steps gives an empty list, which can't equal a four-flag expectation, so a
// refresh that built nothing fails the comparison instead of crashing it.
std::vector<bool> DoneOf(const Snapshot& s) { return s.Steps ? DoneOf(*s.Steps) : std::vector<bool>{}; }

// The onboarding state in memory; Load can be held at a door, and every
// write can be made to fail.
class MemoryStore final : public journey::StateStore {
 public:
  // The state is copied before the wait, so a load held at the door returns what was stored when
  // it began, even if a write lands meanwhile. The lock is released before waiting; otherwise that
  // write would block on mu_ and the door would never be opened.
  errors::Result<journey::State> Load() const override {
    journey::State read;
    std::shared_ptr<Door> door;
    {
      std::lock_guard lock(mu_);
      read = state_;
      door = loadDoor_;
    }
    if (door) door->Wait();
    return read;
  }
  // Ignores failWrites_; the tests use it to put a starting record in place.
  errors::Result<void> Save(const journey::State& state) const override {
    std::lock_guard lock(mu_);
    state_ = state;
    return errors::Ok();
  }
  // Applies the change to a copy and stores it only when both the change and the write succeed. On
  // failure the changed copy is still handed back next to the error, so a service that took the
  // record without looking at the error would show a state that was never saved.
  journey::Updated Update(const journey::Change& change) const override {
    std::lock_guard lock(mu_);
    journey::State next = state_;
    if (auto changed = change(next); !changed) return journey::Updated{next, changed.error()};
    if (failWrites_) return journey::Updated{next, errors::New("disk full")};
    state_ = next;
    return journey::Updated{next, std::nullopt};
  }

  // Affects loads that start from now on; null lets them through. A load already waiting holds its
  // own pointer to the door and stays there until the door opens.
  void HoldLoadsAt(std::shared_ptr<Door> door) {
    std::lock_guard lock(mu_);
    loadDoor_ = std::move(door);
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  journey::State state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  // Mutable, like state_, because the StateStore interface declares even its writing methods
  // const.
  mutable std::mutex mu_;
  mutable journey::State state_ = journey::Fresh(kNow);
  std::shared_ptr<Door> loadDoor_;
  bool failWrites_ = false;
};

// Gives a Config whose readers return the same answer at each call. The lambdas hold copies, since
// a reader may still run after the Refresh that started it has returned.
guidance::Config Readers(nodehealth::Snapshot health, nodeactivity::Snapshot activity,
                         errors::Result<nodeclient::FactsResponse> facts,
                         std::shared_ptr<const journey::StateStore> store) {
  return guidance::Config{
      .health = [health] { return health; },
      .activity = [activity] { return activity; },
      .facts = [facts](const context::Context&) { return facts; },
      .store = std::move(store),
      .now = std::make_shared<context::testing::FakeClock>(kNow),
  };
}

TEST(Records, ExactBytes) {
  EXPECT_EQ(guidance::ToJSON(Snapshot{}).dump(), R"({"steps":null,"allDone":false,"dismissed":false,"checkedAt":""})");
  Snapshot s;
  // The steps are deliberately not in checklist order: the JSON has to keep the order of the list
  // it is given.
  s.Steps = std::vector<Step>{{"editor-opened", "Open the Zevko editor", false, "Open the Zevko editor"},
                              {"node-running", "Get your Zevko node running", true, ""}};
  s.Dismissed = true;
  s.CheckedAt = "2026-01-02T03:04:05Z";
  EXPECT_EQ(guidance::ToJSON(s).dump(),
            R"({"steps":[{"id":"editor-opened","title":"Open the Zevko editor","done":false,)"
            R"("action":"Open the Zevko editor"},{"id":"node-running","title":"Get your Zevko node running",)"
            R"("done":true,"action":""}],"allDone":false,"dismissed":true,"checkedAt":"2026-01-02T03:04:05Z"})");
  // A list that is present but empty is written as [], while an absent one is null; a consumer can
  // tell "no steps" from "not yet checked".
  s.Steps = std::vector<Step>{};
  EXPECT_EQ(guidance::ToJSON(s).dump(),
            R"({"steps":[],"allDone":false,"dismissed":true,"checkedAt":"2026-01-02T03:04:05Z"})");
}

TEST(BuildSteps, TheFourStepsWithTheirActionsInOrder) {
  auto steps = guidance::buildSteps(Health("stopped"), Runs({}), Facts(0, ""), std::nullopt, journey::Fresh(kNow));
  std::vector<Step> want{
      {"node-running", "Get your Zevko node running", false,
       "Install Zevko and get it running - see the status above."},
      {"editor-opened", "Open the Zevko editor", false, "Open the Zevko editor"},
      {"workflow-exists", "Create your first workflow", false, "Build a workflow in the editor"},
      {"first-run-succeeded", "Run your first workflow", false, "Trigger or run your workflow in the editor"},
  };
  EXPECT_EQ(steps, want);

  // Healthy node, opened editor, one workflow and a first-run time close all four steps, and a
  // closed step must carry no action.
  journey::State opened = journey::Fresh(kNow);
  opened.EditorOpenedAt = "2026-01-01T09:00:00Z";
  auto all = guidance::buildSteps(Health("healthy"), Runs({}), Facts(1, "2026-01-01T10:00:00Z"), std::nullopt, opened);
  for (const auto& step : all) EXPECT_EQ(step.Action, "") << step.ID << " is done and has nothing to do";
}

// The table fixes two rules that are easy to break. With a facts error the facts' values are
// ignored even if filled in: two workflows and a first-run time still leave the workflow step
// open. Recent runs count with or without such an error, provided the outcome is exactly Failed,
// Succeeded or Interrupted; Running and Unknown close nothing.
TEST(BuildSteps, WhenEachStepIsDone) {
  const auto failed = std::optional<errors::Error>(errors::New("facts unavailable"));
  struct Case {
    const char* name;
    std::string health;
    std::vector<std::string> outcomes;
    nodeclient::FactsResponse facts;
    std::optional<errors::Error> factsErr;
    std::string editorOpenedAt;
    std::vector<bool> done;
  } cases[] = {
      {"healthy, two workflows and a first run", "healthy", {}, Facts(2, "2026-01-01T10:00:00Z"), std::nullopt, "",
       {true, false, true, true}},
      {"facts failing with one failed run", "healthy", {"Failed"}, Facts(2, "2026-01-01T10:00:00Z"), failed, "",
       {true, false, false, true}},
      {"facts failing with only a run in progress", "healthy", {"Running"}, Facts(0, ""), failed, "",
       {true, false, false, false}},
      {"an unknown outcome is no run", "healthy", {"Unknown"}, Facts(0, ""), failed, "", {true, false, false, false}},
      {"a succeeded run", "healthy", {"Running", "Succeeded"}, Facts(0, ""), failed, "", {true, false, false, true}},
      {"an interrupted run", "healthy", {"Interrupted"}, Facts(0, ""), std::nullopt, "", {true, false, false, true}},
      {"outcomes compared exactly", "healthy", {"failed", "SUCCEEDED"}, Facts(0, ""), std::nullopt, "",
       {true, false, false, false}},
      {"the last run alone is no first run", "healthy", {}, Facts(1, "", "2026-01-01T10:00:00Z"), std::nullopt, "",
       {true, false, true, false}},
      {"no workflow yet", "healthy", {}, Facts(0, ""), std::nullopt, "", {true, false, false, false}},
      {"a degraded node is not running", "degraded", {}, Facts(0, ""), std::nullopt, "", {false, false, false, false}},
      {"health compared exactly", "Healthy", {}, Facts(0, ""), std::nullopt, "", {false, false, false, false}},
      {"a starting node is not running yet", "starting", {}, Facts(0, ""), std::nullopt, "",
       {false, false, false, false}},
      {"the editor was opened", "", {}, Facts(0, ""), failed, "2026-01-01T09:00:00Z", {false, true, false, false}},
  };
  for (const auto& c : cases) {
    journey::State state = journey::Fresh(kNow);
    state.EditorOpenedAt = c.editorOpenedAt;
    auto steps = guidance::buildSteps(Health(c.health), Runs(c.outcomes), c.facts, c.factsErr, state);
    EXPECT_EQ(DoneOf(steps), c.done) << c.name;
  }
}

TEST(Refresh, BeforeTheFirstRefreshNothingIsChecked) {
  guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(0, ""), std::make_shared<MemoryStore>()));
  EXPECT_EQ(guidance::ToJSON(service.State()).dump(),
            R"({"steps":null,"allDone":false,"dismissed":false,"checkedAt":""})");
}

TEST(Refresh, HealthyNodeWithWorkflowsAndAFirstRun) {
  guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(2, "2026-01-01T10:00:00Z"),
                                    std::make_shared<MemoryStore>()));
  Snapshot s = service.Refresh();
  EXPECT_EQ(DoneOf(s), (std::vector<bool>{true, false, true, true}));
  EXPECT_FALSE(s.AllDone);
  EXPECT_FALSE(s.Dismissed);
  EXPECT_EQ(s.CheckedAt, "2026-01-02T03:04:05Z");
  std::vector<std::string> actions;
  for (const auto& step : *s.Steps) actions.push_back(step.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"", "Open the Zevko editor", "", ""}));
  // The snapshot returned by Refresh is also the one kept for State, including the time of the
  // check.
  EXPECT_EQ(service.State(), s);
}

TEST(Refresh, AllDoneWhenEveryStepIs) {
  auto store = std::make_shared<MemoryStore>();
  journey::State state = journey::Fresh(kNow);
  state.EditorOpenedAt = "2026-01-01T09:00:00Z";
  // Dismissal and completion are independent: a dismissed checklist still reports that all is
  // done.
  state.GuidanceDismissed = true;
  ASSERT_TRUE(store->Save(state));
  guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(1, "2026-01-01T10:00:00Z"), store));
  Snapshot s = service.Refresh();
  EXPECT_TRUE(s.AllDone);
  EXPECT_TRUE(s.Dismissed);
}

// The three readers start together: each waits until all three have
// started, which one after another could never reach.
TEST(Refresh, TheThreeReadersRunAtOnce) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    // Returns true once three callers have come, or false after 20 seconds. The count never goes
    // back, so one Meeting is good for a single refresh.
    bool Meet() {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, 20s, [&] { return arrived == 3; });
    }
  };
  auto meeting = std::make_shared<Meeting>();
  guidance::Config config = Readers(Health("healthy"), Runs({}), Facts(1, ""), std::make_shared<MemoryStore>());
  // Each "alone" answer changes the expected result: the node step opens, the run that closes the
  // first-run step disappears, or the facts fail and the workflow step opens. Run one after
  // another, the first two readers would time out and give theirs.
  config.health = [meeting] { return meeting->Meet() ? Health("healthy") : Health("alone"); };
  config.activity = [meeting] { return meeting->Meet() ? Runs({"Failed"}) : Runs({}); };
  config.facts = [meeting](const context::Context&) -> errors::Result<nodeclient::FactsResponse> {
    if (!meeting->Meet()) return std::unexpected(errors::New("alone"));
    return Facts(1, "");
  };
  // Longer than the 20 seconds a reader waits for the others, so a reader left alone gives its
  // telltale answer before the refresh itself gives up.
  config.refreshTimeout = 60s;
  guidance::Service service(config);
  EXPECT_EQ(DoneOf(service.Refresh()), (std::vector<bool>{true, false, true, true}));
}

// A reader that has not answered by the deadline counts with an empty
// record, and the facts count as failed even when they came in time; its
// late answer changes nothing.
TEST(Refresh, ReadersPastTheDeadline) {
  enum class Late { kHealth, kActivity, kFacts };
  struct Case {
    const char* name;
    Late late;
    std::vector<bool> done;
  } cases[] = {
      {"activity late: the facts that came count as failed, no runs", Late::kActivity, {true, false, false, false}},
      {"health late: not running, the facts failed, the runs decide", Late::kHealth, {false, false, false, true}},
      {"facts late: no workflow, the runs decide", Late::kFacts, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    auto door = std::make_shared<Door>();
    // The readers that are not replaced answer at once with one failed run, two workflows and a
    // first-run time. A step that is open in the expectation is therefore open because of the late
    // reader, not for want of data.
    guidance::Config config =
        Readers(Health("healthy"), Runs({"Failed"}), Facts(2, "2026-01-01T10:00:00Z"), std::make_shared<MemoryStore>());
    if (c.late == Late::kHealth) {
      // The door is captured as a shared pointer because this task is still waiting when Refresh
      // returns. Pass comes after Wait, so it tells the test that the held reader was released.
      config.health = [door] {
        door->Wait();
        door->Pass();
        return Health("healthy");
      };
    } else if (c.late == Late::kActivity) {
      config.activity = [door] {
        door->Wait();
        door->Pass();
        return Runs({"Succeeded"});
      };
    } else {
      // When the door opens, the refresh is normally long over, so Err holds the reason the
      // context ended and the reader returns that error, as a real fetch would.
      config.facts = [door](const context::Context& ctx) -> errors::Result<nodeclient::FactsResponse> {
        door->Wait();
        door->Pass();
        if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
        return Facts(2, "2026-01-01T10:00:00Z");
      };
    }
    config.refreshTimeout = 200ms;
    guidance::Service service(config);
    Snapshot s = service.Refresh();
    EXPECT_EQ(DoneOf(s), c.done) << c.name;
    // The late answer arrives after Refresh returned and is dropped.
    door->Open();
    ASSERT_TRUE(door->WaitPassed()) << c.name;
    // The kept snapshot must equal the one Refresh returned; a late "healthy" or "Succeeded" that
    // got through would close a step here.
    EXPECT_EQ(service.State(), s) << c.name;
  }
}

// Past the deadline the facts reader's context has ended, so a read still
// under way is cut off rather than left to run.
TEST(Refresh, TheFactsContextEndsWithTheRefresh) {
  // Used only as a signal; nobody waits for it to open.
  auto ended = std::make_shared<Door>();
  guidance::Config config = Readers(Health("healthy"), Runs({}), Facts(0, ""), std::make_shared<MemoryStore>());
  config.facts = [ended](const context::Context& ctx) -> errors::Result<nodeclient::FactsResponse> {
    // WaitFor gives true once the context has ended. If the refresh left the context alive, this
    // loop would never finish and WaitPassed would fail after its 30 seconds.
    while (!ctx.WaitFor(10ms)) {
    }
    ended->Pass();
    return std::unexpected(ctx.Err().error());
  };
  config.refreshTimeout = 100ms;
  guidance::Service service(config);
  service.Refresh();
  EXPECT_TRUE(ended->WaitPassed());
}

// Runs the checklist against the real journey store in a temporary directory. Store and service
// share clock_, so a single Advance moves both the recorded opening time and the file's updatedAt.
class StateFile : public ::testing::Test {
 protected:
  // The same relative path is spelled out in WriteState and ReadState; the three must change
  // together.
  std::filesystem::path Path() const { return dir_ / "Quorvantide" / "onboarding.json"; }
  void WriteState(const std::string& bytes) const {
    std::filesystem::create_directories(Path().parent_path());
    dir_.Write("Quorvantide/onboarding.json", bytes);
  }
  std::string ReadState() const { return dir_.Read("Quorvantide/onboarding.json"); }
  std::shared_ptr<journey::Store> Store() const {
    return std::make_shared<journey::Store>(Path(), journey::StoreOptions{.clock = clock_});
  }
  // Replaces the clock that Readers creates, which would never move, with the fixture's. The
  // service is returned as an unnamed temporary because it holds a mutex and can be neither copied
  // nor moved; returning a named local would not compile.
  guidance::Service Service(std::shared_ptr<const journey::StateStore> store) const {
    guidance::Config config = Readers(Health("healthy"), Runs({}), Facts(1, ""), std::move(store));
    config.now = clock_;
    return guidance::Service(config);
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<context::testing::FakeClock> clock_ = std::make_shared<context::testing::FakeClock>(kNow);
};

TEST_F(StateFile, TheChecklistReadsItsFieldsAndNeverWrites) {
  {
    auto service = Service(Store());
    EXPECT_EQ(DoneOf(service.Refresh()), (std::vector<bool>{true, false, true, false}));
    // A missing file reads as a fresh record, and reading must not create it.
    EXPECT_FALSE(std::filesystem::exists(Path())) << "a refresh wrote the state file";
  }
  const std::string bytes =
      R"({"schemaVersion":1,"stage":"installed","editorOpenedAt":"2026-01-01T09:00:00Z",)"
      R"("guidanceDismissed":true,"updatedAt":"2026-01-01T09:00:00Z"})";
  WriteState(bytes);
  auto service = Service(Store());
  Snapshot s = service.Refresh();
  EXPECT_EQ(DoneOf(s), (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(s.Dismissed);
  // Compared byte for byte: a rewrite with the same fields would still show, since the store would
  // move updatedAt to the clock's 2026-01-02T03:04:05Z.
  EXPECT_EQ(ReadState(), bytes);
}

// A state file that is not a record of ours, or not ours to read, counts as
// a fresh one: the editor step open, not dismissed, one log line, and the
// file (or what a link points to) untouched.
TEST_F(StateFile, UnreadableStateCountsAsFresh) {
  // A valid record with the editor opened and the checklist dismissed. Wherever it is used below,
  // accepting it by mistake would close the editor step and set Dismissed. The oversized case only
  // adds spaces, so its length is the sole reason to refuse it.
  const std::string dismissed =
      R"({"schemaVersion":1,"stage":"none","editorOpenedAt":"2026-01-01T09:00:00Z","guidanceDismissed":true,)"
      R"("updatedAt":"2026-01-01T09:00:00Z"})";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"corrupt", [&] { WriteState("{not json"); }},
       {"truncated", [&] { WriteState(dismissed.substr(0, 40)); }},
       {"another schema", [&] { WriteState(R"({"schemaVersion":2,"stage":"none","updatedAt":""})"); }},
       {"oversized", [&] { WriteState(dismissed + std::string(70 * 1024, ' ')); }},
       {"a link to a record",
        [&] {
          std::filesystem::create_directories(Path().parent_path());
          dir_.Write("elsewhere.json", dismissed);
          std::filesystem::create_symlink(dir_ / "elsewhere.json", Path());
        }},
       {"a folder", [&] { std::filesystem::create_directories(Path()); }},
       {"a record of another account",
        [&] {
          WriteState(dismissed);
          // Picks an owner other than the account running the test: 65534, or 0 if the test itself
          // runs as 65534. The group argument of -1 leaves the group alone. On Linux, giving a
          // file to another owner needs a privileged account.
          ASSERT_EQ(::chown(Path().c_str(), ::geteuid() == 65534 ? 0 : 65534, static_cast<gid_t>(-1)), 0);
        }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, be it a file, a folder or a link. remove_all does not
    // follow links, so the link's target is removed separately.
    std::filesystem::remove_all(dir_ / "Quorvantide");
    std::filesystem::remove_all(dir_ / "elsewhere.json");
    c.make();
    // symlink_status looks at the link itself, so a link or folder yields the placeholder text. If
    // the service replaced either with a regular file, the text read afterwards would differ.
    const auto before = std::filesystem::is_regular_file(std::filesystem::symlink_status(Path()))
                            ? ReadState()
                            : std::string("(not a file)");
    logging::testing::LogCapture log;
    auto service = Service(Store());
    Snapshot s = service.Refresh();
    EXPECT_EQ(DoneOf(s), (std::vector<bool>{true, false, true, false})) << c.name;
    EXPECT_FALSE(s.Dismissed) << c.name;
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    // rfind with position 0 only tests the start of the line; the reason after the prefix differs
    // from case to case.
    EXPECT_EQ(log.lines()[0].rfind("guidance: journey state unreadable, treating as fresh: ", 0), 0u)
        << c.name << ": " << log.lines()[0];
    const auto after = std::filesystem::is_regular_file(std::filesystem::symlink_status(Path()))
                           ? ReadState()
                           : std::string("(not a file)");
    EXPECT_EQ(after, before) << c.name;
    if (std::filesystem::exists(dir_ / "elsewhere.json")) {
      EXPECT_EQ(dir_.Read("elsewhere.json"), dismissed) << c.name;
    }
  }
}

// Each write changes only its own field and keeps onboarding's as they are.
TEST_F(StateFile, EachWriteChangesOnlyItsOwnField) {
  WriteState(R"({"schemaVersion":1,"stage":"failed","installOperationId":"op-1","failure":"install",)"
             R"("updatedAt":"2026-01-01T00:00:00Z"})");
  auto service = Service(Store());
  service.Refresh();

  EXPECT_TRUE(service.Dismiss().Dismissed);
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"failed","installOperationId":"op-1","failure":"install",)"
                         R"("guidanceDismissed":true,"updatedAt":"2026-01-02T03:04:05Z"})");

  // 61 seconds move both the minute and the second, 03:04:05 to 03:05:06, so the new opening time
  // can't be mistaken for the time of the dismissal.
  clock_->Advance(61s);
  Snapshot opened = service.RecordEditorOpened();
  // The step closes in the last snapshot right away, without another refresh, and the earlier
  // dismissal stays.
  EXPECT_EQ(DoneOf(opened), (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(opened.Dismissed);
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"failed","installOperationId":"op-1","failure":"install",)"
                         R"("editorOpenedAt":"2026-01-02T03:05:06Z","guidanceDismissed":true,)"
                         R"("updatedAt":"2026-01-02T03:05:06Z"})");

  // A later opening keeps the first time; the step stays done.
  clock_->Advance(1h);
  EXPECT_EQ(DoneOf(service.RecordEditorOpened()), (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(service.Recall().Dismissed);
  // Recalling drops the guidanceDismissed key instead of writing false. updatedAt has moved on by
  // the hour to 04:05:06, while editorOpenedAt keeps the first opening at 03:05:06.
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"failed","installOperationId":"op-1","failure":"install",)"
                         R"("editorOpenedAt":"2026-01-02T03:05:06Z","updatedAt":"2026-01-02T04:05:06Z"})");
}

TEST_F(StateFile, EditorOpenedBeforeAnyRefreshIsNotAllDone) {
  auto service = Service(Store());
  Snapshot s = service.RecordEditorOpened();
  // The write reaches the file, but without a refresh there are no steps to mark; the absent list
  // must not count as all done.
  EXPECT_EQ(guidance::ToJSON(s).dump(), R"({"steps":null,"allDone":false,"dismissed":false,"checkedAt":""})");
  EXPECT_EQ(ReadState(), R"({"schemaVersion":1,"stage":"none","editorOpenedAt":"2026-01-02T03:04:05Z",)"
                         R"("updatedAt":"2026-01-02T03:04:05Z"})");
}

// A write that could not be saved answers with the last snapshot as it was
// and logs why; the next refresh shows what the file still holds.
TEST(Writes, AFailedWriteLeavesTheLastSnapshot) {
  struct Case {
    const char* name;
    std::function<Snapshot(guidance::Service&)> write;
    std::string line;
  } cases[] = {
      {"dismiss", [](guidance::Service& s) { return s.Dismiss(); }, "guidance: could not persist dismissed state: "},
      {"recall", [](guidance::Service& s) { return s.Recall(); }, "guidance: could not persist dismissed state: "},
      {"editor", [](guidance::Service& s) { return s.RecordEditorOpened(); },
       "guidance: could not persist editor-opened state: "},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    journey::State state = journey::Fresh(kNow);
    // Recall starts from a dismissed record and the other two from one that is not, so a write
    // that wrongly took effect would be visible in the snapshot.
    state.GuidanceDismissed = std::string_view(c.name) == "recall";
    ASSERT_TRUE(store->Save(state));
    guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(1, ""), store));
    const Snapshot before = service.Refresh();
    store->FailWrites();
    logging::testing::LogCapture log;
    EXPECT_EQ(c.write(service), before) << c.name;
    EXPECT_EQ(service.State(), before) << c.name;
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_EQ(log.lines()[0], c.line + "disk full") << c.name;
    // Loads still work after FailWrites, so this refresh shows the stored value from before the
    // attempted write.
    EXPECT_EQ(service.Refresh().Dismissed, state.GuidanceDismissed) << c.name;
  }
}

TEST(Writes, WithoutAStateFileNothingIsSavedOrClaimed) {
  guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(1, ""), nullptr));
  logging::testing::LogCapture log;
  EXPECT_FALSE(service.Refresh().Dismissed);
  EXPECT_FALSE(service.Dismiss().Dismissed);
  // Counted over the refresh and the dismissal together: a missing store is reported in the log,
  // not by an exception or an error result.
  EXPECT_EQ(log.lines().size(), 2u);
}

// A refresh that read the file before a write ended keeps what the write
// put there, in place of its older reading.
TEST(Writes, ARefreshOverlappedByAWriteKeepsTheWrittenField) {
  struct Case {
    const char* name;
    std::function<Snapshot(guidance::Service&)> write;
    bool dismissed;
    std::vector<bool> done;
  } cases[] = {
      {"dismiss", [](guidance::Service& s) { return s.Dismiss(); }, true, {true, false, true, false}},
      {"editor", [](guidance::Service& s) { return s.RecordEditorOpened(); }, false, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    guidance::Service service(Readers(Health("healthy"), Runs({}), Facts(1, ""), store));
    auto door = std::make_shared<Door>();
    store->HoldLoadsAt(door);
    Snapshot refreshed;
    // Runs on its own thread because its load blocks at the door. refreshed is read only after
    // join, so it needs no lock.
    std::thread refresh([&] { refreshed = service.Refresh(); });
    ASSERT_TRUE(door->WaitReached()) << c.name;
    store->HoldLoadsAt(nullptr);
    // The write has to finish while the refresh is stuck in its load. This works only because the
    // service does not hold its mutex while using the store; if it did, the write would wait for
    // the refresh and the door would never open.
    c.write(service);
    door->Open();
    refresh.join();
    // The held load read a record without the written field, so a refresh that trusted its own
    // reading would give false for dismissed, or leave the editor step open.
    EXPECT_EQ(refreshed.Dismissed, c.dismissed) << c.name;
    EXPECT_EQ(DoneOf(refreshed), c.done) << c.name;
    EXPECT_EQ(service.State(), refreshed) << c.name;
    // A refresh that starts after the write reads it from the file.
    EXPECT_EQ(service.Refresh(), refreshed) << c.name;
  }
}

// Overlapping refreshes and writes on several tasks, with readers that
// answer after their refresh gave up (run under ThreadSanitizer and
// AddressSanitizer).
TEST_F(StateFile, OverlappingRefreshesAndWrites) {
  struct Readers {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  };
  auto readers = std::make_shared<Readers>();
  // The local struct Readers hides the helper function of the same name, hence the leading colons.
  guidance::Config config = ::Readers(Health("healthy"), Runs({"Failed"}), Facts(1, ""), Store());
  config.now = clock_;
  config.activity = [readers] {
    // fetch_add returns the count before adding, so the first, third, fifth reader and so on sleep
    // 30 ms, well past the 10 ms deadline, while the others answer at once.
    if (readers->started.fetch_add(1) % 2 == 0) std::this_thread::sleep_for(30ms);
    readers->finished.fetch_add(1);
    return Runs({"Failed"});
  };
  config.refreshTimeout = 10ms;
  guidance::Service service(config);
  std::atomic<int> refreshes{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // At equal i the four tasks pick four different operations. Over 20 rounds each task does
        // each operation five times, which makes 20 refreshes in all.
        switch ((t + i) % 4) {
          case 0:
            service.Refresh();
            refreshes.fetch_add(1);
            break;
          case 1: service.Dismiss(); break;
          case 2: service.Recall(); break;
          default: service.RecordEditorOpened(); break;
        }
        service.State();
      }
    });
  }
  for (auto& t : tasks) t.join();
  // The file must still parse as one whole record after the overlapping writes.
  auto parsed = journey::parseState(ReadState());
  ASSERT_TRUE(parsed);
  // The clock never advances here, so whichever task recorded the opening first, the time is kNow.
  EXPECT_EQ(parsed->EditorOpenedAt, "2026-01-02T03:04:05Z");
  // Let the readers still sleeping finish before the test's memory goes.
  while (readers->finished.load() < refreshes.load()) std::this_thread::sleep_for(5ms);
}

}  // namespace
