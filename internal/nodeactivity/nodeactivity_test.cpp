/*
 * Checks how a snapshot is derived from given answers and how a service gathers those answers. The
 * first tests call buildSnapshot, operatorOutcome and ToJSON directly, with responses from Journal
 * and NodeRun and a fixed time, so that whole entries and JSON texts can be compared. Most Refresh
 * tests build a Service from lambdas that fail, sleep, wait for each other or hold, and look at
 * timing, threads and the stored snapshot. The last one goes through nodeclient::Client to a node
 * process whose script changes between refreshes.
 */
#include "nodeactivity/nodeactivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"
#include "platform/testing/tempdir.h"
#include "platform/unixsocket.h"
#include "zevkonode/process.h"

namespace {

using namespace std::chrono_literals;
using nodeclient::RunSummary;
using nodeclient::RunsSummaryResponse;
using nodeclient::StatusResponse;
using nodeclient::WorkflowRuns;

// Midnight of that day is 1'767'312'000; the remaining 11'045 seconds are 3 h, 4 min and 5 s.
const context::Time kNow = context::Time(std::chrono::seconds(1'767'323'045));  // 2026-01-02T03:04:05Z

StatusResponse Journal(bool available) {
  StatusResponse s;
  s.apiVersion = "1.0";
  s.journal.available = available;
  return s;
}

RunSummary NodeRun(std::string id, std::string workflow, std::string status) {
  RunSummary r;
  r.runId = std::move(id);
  r.workflowId = std::move(workflow);
  r.status = std::move(status);
  r.startedAt = "2026-01-01T10:00:00Z";
  r.finishedAt = "2026-01-01T10:01:00Z";
  r.triggerLabel = "Every hour";
  r.failingStep = "copy";
  return r;
}

TEST(BuildSnapshot, FirstRuleThatAppliesDecidesTheState) {
  // Good runs data is paired with a failing status or an unavailable journal on purpose: the
  // earlier rule has to win even though there would be something to show. The last two rows fill
  // one list each, since the empty state needs both lists to be empty.
  RunsSummaryResponse some{{WorkflowRuns{"w1", "One", std::nullopt}}, {NodeRun("r1", "w1", "failed")}};
  const auto down = errors::Errorf("%w: x", nodeclient::ErrSocketAbsent);
  const auto incompatible = errors::Errorf("%w: x", nodeclient::ErrIncompatible);
  const auto runs_failed = errors::Errorf("%w: x", nodeclient::ErrBadResponse);
  struct Case {
    const char* name;
    errors::Result<StatusResponse> status;
    errors::Result<RunsSummaryResponse> runs;
    std::string_view state;
    std::string reason;
  } cases[] = {
      {"node down, runs fine", down, some, nodeactivity::kStateNodeUnavailable, "This node's status is shown above."},
      {"incompatible node", incompatible, some, nodeactivity::kStateNodeUnavailable,
       "This node's status is shown above."},
      {"journal unavailable though runs came", Journal(false), some, nodeactivity::kStateJournalUnavailable,
       "Recent run history isn't available from this node yet."},
      {"runs request failed", Journal(true), runs_failed, nodeactivity::kStateUnreadable,
       "Couldn't load recent run activity from this node."},
      {"nothing at all", Journal(true), RunsSummaryResponse{}, nodeactivity::kStateEmpty, "No runs yet."},
      {"workflows, no runs", Journal(true), RunsSummaryResponse{{WorkflowRuns{"w1", "One", std::nullopt}}, {}},
       nodeactivity::kStateReady, ""},
      {"runs, no workflows", Journal(true), RunsSummaryResponse{{}, {NodeRun("r1", "gone", "failed")}},
       nodeactivity::kStateReady, ""},
  };
  for (const auto& c : cases) {
    auto s = nodeactivity::buildSnapshot(c.status, c.runs, kNow);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    EXPECT_EQ(s.checkedAt, "2026-01-02T03:04:05Z") << c.name;
    // Data that came with a losing answer must not leak into the snapshot: the first three rows
    // supply a workflow and a run, and both have to be dropped.
    if (c.state != nodeactivity::kStateReady) {
      EXPECT_TRUE(s.workflows.empty() && s.recent.empty()) << c.name;
    }
  }
}

TEST(BuildSnapshot, ReadyNamesRunsByTheirWorkflow) {
  RunSummary last = NodeRun("r9", "w1", "running");
  last.startedAt = "2026-01-02T03:00:00Z";
  // The id w1 is listed twice, with the newer name last, and the second run points to an id that
  // is not listed. This covers both the choice between two names and the lookup that finds
  // nothing.
  RunsSummaryResponse summary{
      {WorkflowRuns{"w1", "Old name", std::nullopt}, WorkflowRuns{"w2", "Never ran", std::nullopt},
       WorkflowRuns{"w1", "Backup", last}},
      {NodeRun("r1", "w1", "succeeded"), NodeRun("r2", "deleted", "failed")}};
  auto s = nodeactivity::buildSnapshot(Journal(true), summary, kNow);
  ASSERT_EQ(s.workflows.size(), 3u);
  EXPECT_EQ(s.workflows[1], (nodeactivity::WorkflowActivity{"w2", "Never ran", false, "", ""}));
  // The time is the start of the last run, 03:00, and not the 10:01 finish that NodeRun fills in.
  EXPECT_EQ(s.workflows[2], (nodeactivity::WorkflowActivity{"w1", "Backup", true, "Running", "2026-01-02T03:00:00Z"}));
  ASSERT_EQ(s.recent.size(), 2u);
  // The run takes the name "Backup" from the later w1 entry, not "Old name" from the first.
  EXPECT_EQ(s.recent[0], (nodeactivity::RecentRun{"r1", "w1", "Backup", false, "Succeeded", "2026-01-01T10:00:00Z",
                                                  "2026-01-01T10:01:00Z", "Every hour", "copy"}));
  EXPECT_EQ(s.recent[1].workflowName, "");
  EXPECT_TRUE(s.recent[1].workflowDeleted);

  RunsSummaryResponse many;
  // Five runs over the limit: r0 to r19 stay in their order and r20 to r24 are dropped from the
  // end.
  for (int i = 0; i < 25; ++i) many.recent.push_back(NodeRun("r" + std::to_string(i), "w", "succeeded"));
  auto cut = nodeactivity::buildSnapshot(Journal(true), many, kNow);
  ASSERT_EQ(cut.recent.size(), 20u);
  EXPECT_EQ(cut.recent.front().runId, "r0");
  EXPECT_EQ(cut.recent.back().runId, "r19");
}

// The near misses matter most here: a capital letter or a trailing space is enough to turn a known
// word into "Unknown", as nothing is trimmed or folded.
TEST(OperatorOutcome, OnlyTheExactWords) {
  struct Case {
    const char* status;
    const char* outcome;
  } cases[] = {{"failed", "Failed"},       {"running", "Running"},   {"succeeded", "Succeeded"},
               {"interrupted", "Interrupted"}, {"Succeeded", "Unknown"}, {"cancelled", "Unknown"},
               {"", "Unknown"},            {"failed ", "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(nodeactivity::operatorOutcome(c.status), c.outcome) << c.status;
}

TEST(SnapshotJSON, KeysInOrderAndListsNeverNull) {
  // The texts are compared as dumped, since comparing parsed plain JSON would not notice a changed
  // key order.
  auto down = nodeactivity::buildSnapshot(errors::Errorf("%w", nodeclient::ErrTimeout), RunsSummaryResponse{}, kNow);
  EXPECT_EQ(nodeactivity::ToJSON(down).dump(),
            R"({"state":"node-unavailable","reason":"This node's status is shown above.","workflows":[],"recent":[],)"
            R"("checkedAt":"2026-01-02T03:04:05Z"})");
  // A service that has not refreshed yet gives this default snapshot, and its lists too must be []
  // and not null.
  EXPECT_EQ(nodeactivity::ToJSON(nodeactivity::Snapshot{}).dump(),
            R"({"state":"","reason":"","workflows":[],"recent":[],"checkedAt":""})");
  auto ready = nodeactivity::buildSnapshot(
      Journal(true), RunsSummaryResponse{{WorkflowRuns{"w1", "One", std::nullopt}}, {NodeRun("r1", "w1", "failed")}}, kNow);
  EXPECT_EQ(nodeactivity::ToJSON(ready).dump(),
            R"({"state":"ready","reason":"","workflows":[{"workflowId":"w1","name":"One","hasRun":false,)"
            R"("lastOutcome":"","lastAt":""}],"recent":[{"runId":"r1","workflowId":"w1","workflowName":"One",)"
            R"("workflowDeleted":false,"outcome":"Failed","startedAt":"2026-01-01T10:00:00Z",)"
            R"("finishedAt":"2026-01-01T10:01:00Z","triggerLabel":"Every hour","failingStep":"copy"}],)"
            R"("checkedAt":"2026-01-02T03:04:05Z"})");
}

// The two requests run at once under the refresh's own deadline, and one
// failing does not cut the other short.
TEST(Refresh, AsksBothAtOnceAndWaitsForBoth) {
  // Atomic because the runs request writes it on its own thread.
  std::atomic<bool> runs_saw_cancel{false};
  auto clock = std::make_shared<context::testing::FakeClock>(kNow);
  nodeactivity::Service service(
      [](const context::Context&) -> errors::Result<StatusResponse> {
        return errors::Errorf("%w: x", nodeclient::ErrSocketAbsent);
      },
      [&](const context::Context& ctx, int limit) -> errors::Result<RunsSummaryResponse> {
        EXPECT_EQ(limit, 20);
        // The status request fails at once, so by the end of this sleep its failure is long known.
        // A context that is done at that point would mean that the failure had cancelled the runs
        // request.
        std::this_thread::sleep_for(300ms);
        runs_saw_cancel = ctx.Done();
        return RunsSummaryResponse{};
      },
      clock, 6s);
  EXPECT_EQ(service.State(), nodeactivity::Snapshot{});
  auto start = std::chrono::steady_clock::now();
  auto s = service.Refresh();
  // The failed status alone settles the state, yet Refresh must still wait for the runs request,
  // whose task writes into locals of Refresh.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(runs_saw_cancel);
  EXPECT_EQ(s.state, nodeactivity::kStateNodeUnavailable);
  EXPECT_EQ(service.State(), s);

  // Each request waits until the other has begun: run one after the other
  // they would wait in vain.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  // The first to arrive waits until the second raises begun to 2; the second finds the condition
  // already true and returns at once. The 5 s limit turns a sequential run into a failed check
  // instead of a hang.
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return begun == 2; });
  };
  std::atomic<bool> status_met{false}, runs_met{false};
  nodeactivity::Service both(
      [&](const context::Context&) -> errors::Result<StatusResponse> {
        status_met = meet();
        return Journal(true);
      },
      [&](const context::Context&, int) -> errors::Result<RunsSummaryResponse> {
        runs_met = meet();
        return RunsSummaryResponse{};
      },
      clock, 6s);
  EXPECT_EQ(both.Refresh().state, nodeactivity::kStateEmpty);
  // Both flags are needed: run one after the other, the first request would time out with false,
  // but the second would still see begun at 2 and report true.
  EXPECT_TRUE(status_met && runs_met);

  // A node that holds both requests is cut off at the refresh deadline.
  auto hold = [](const context::Context& ctx) {
    ctx.WaitFor(10s);
    return ctx.Err();
  };
  // The numbers are set far apart: a deadline of 200 ms, a hold of 10 s and a bound of 2 s, so a
  // refresh that ignored its deadline could not pass. Both requests end in an error here, and the
  // status error decides the state.
  nodeactivity::Service stuck(
      [&](const context::Context& ctx) -> errors::Result<StatusResponse> {
        auto err = hold(ctx);
        // The result of hold tests false when it carries an error, which is then passed on as the
        // failure of the request.
        if (!err) return err.error();
        return Journal(true);
      },
      [&](const context::Context& ctx, int) -> errors::Result<RunsSummaryResponse> {
        auto err = hold(ctx);
        if (!err) return err.error();
        return RunsSummaryResponse{};
      },
      context::SystemClock(), 200ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck.Refresh().state, nodeactivity::kStateNodeUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A system out of threads refuses one request's thread or both: that
// request runs on the caller's thread, and the snapshot is what the node said.
TEST(Refresh, ARequestWhoseThreadCannotBeMadeRunsOnTheCaller) {
  struct Row {
    const char* name;
    // The numbers follow the order in which Refresh starts its threads, so swapping the two starts
    // there would make the row names wrong.
    std::set<int> refused;  // which starts fail, in the order runs, status
  };
  const std::vector<Row> rows = {
      {"none refused", {}},
      {"the runs request's", {1}},
      {"the status request's", {2}},
      {"both", {1, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> asked{0};
    nodeactivity::Service service(
        [&](const context::Context&) -> errors::Result<StatusResponse> {
          ++asked;
          return Journal(true);
        },
        [&](const context::Context&, int) -> errors::Result<RunsSummaryResponse> {
          ++asked;
          RunsSummaryResponse r;
          r.recent.push_back(NodeRun("r1", "w1", "succeeded"));
          return r;
        },
        std::make_shared<context::testing::FakeClock>(kNow), 6s, context::testing::RefusingThreads(row.refused));
    const nodeactivity::Snapshot s = service.Refresh();
    // A refused start must neither lose its request nor send it twice.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(s.state, nodeactivity::kStateReady) << s.reason;
    ASSERT_EQ(s.recent.size(), 1u);
    EXPECT_EQ(s.recent[0].outcome, "Succeeded");
    EXPECT_EQ(service.State(), s);
  }
}

TEST(Refresh, ManyCallersStoreWholeSnapshots) {
  std::atomic<int> n{0};
  nodeactivity::Service service(
      [](const context::Context&) -> errors::Result<StatusResponse> { return Journal(true); },
      [&](const context::Context&, int) -> errors::Result<RunsSummaryResponse> {
        // Each call gets its own number, which sets both the run ids and how many there are: call
        // 7 gives 7 % 5 + 1 = 3 runs, all named r7. Mixed parts of two snapshots would therefore
        // show up as differing ids.
        int k = ++n;
        RunsSummaryResponse r;
        for (int i = 0; i < k % 5 + 1; ++i) r.recent.push_back(NodeRun("r" + std::to_string(k), "w", "failed"));
        return r;
      },
      context::SystemClock(), 6s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        service.Refresh();
        // Another thread may have stored its snapshot since the refresh above, so this one is
        // checked only for being consistent in itself, not for being equal to what Refresh gave.
        auto s = service.State();
        // Every run of one snapshot came from one summary.
        for (const auto& run : s.recent) EXPECT_EQ(run.runId, s.recent.front().runId);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(service.State().state, nodeactivity::kStateReady);
}

TEST(Refresh, AgainstTheStandInNode) {
  platform::testing::TempDir dir;
  nlohmann::json runs = nlohmann::json::array();
  // The word "queued" is not among those operatorOutcome knows and stands for any status a node
  // might add; it has to arrive as "Unknown" without spoiling the other runs.
  for (const char* status : {"failed", "running", "succeeded", "interrupted", "queued"}) {
    runs.push_back({{"runId", std::string("r-") + status}, {"workflowId", "w1"}, {"status", status},
                    {"startedAt", "2026-01-01T10:00:00Z"}, {"triggerType", "manual"}});
  }
  // The extra pair of braces makes the value of "workflows" a list with one object; without it the
  // value would be the object itself. The last run is runs[0], the failed one.
  nlohmann::json script = {{"workflows", {{{"workflowId", "w1"}, {"name", "Backup"}, {"lastRun", runs[0]}}}},
                           {"recent", runs}};
  zevkonode::testing::NodeProcess node(dir.path(), script);
  ASSERT_TRUE(node.ready());
  auto client = nodeclient::Client::New(
      {nodeclient::WithSocketPath(node.socket().string()),
       nodeclient::WithDial([](const context::Context& ctx, const std::string& p) { return platform::DialUnix(ctx, p); })});
  auto service = nodeactivity::NewService(client);

  auto s = service.Refresh();
  ASSERT_EQ(s.state, nodeactivity::kStateReady) << s.reason;
  std::vector<std::string> outcomes;
  for (const auto& r : s.recent) outcomes.push_back(r.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Failed", "Running", "Succeeded", "Interrupted", "Unknown"}));
  EXPECT_EQ(s.workflows.at(0).lastOutcome, "Failed");

  // The same service is used throughout, so each new state also shows that a refresh asks the node
  // again and does not reuse the stored snapshot.
  script["journalAvailable"] = false;
  node.SetScript(script);
  EXPECT_EQ(service.Refresh().state, nodeactivity::kStateJournalUnavailable);

  // The journal has to be available again first, or its rule would win and hide the failing runs
  // request set up in the next line.
  script["journalAvailable"] = true;
  script["routes"] = {{"/v1/runs/summary", {{{"status", 500}, {"body", "journal locked"}}}}};
  node.SetScript(script);
  EXPECT_EQ(service.Refresh().state, nodeactivity::kStateUnreadable);

  // With the node stopped the status request fails too, and that outranks the runs error seen just
  // before.
  ASSERT_EQ(node.Stop(), 0);
  auto down = service.Refresh();
  EXPECT_EQ(down.state, nodeactivity::kStateNodeUnavailable);
  EXPECT_EQ(nodeactivity::ToJSON(down)["recent"], nlohmann::ordered_json::array());
}

}  // namespace
