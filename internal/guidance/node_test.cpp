// The checklist against the stand-in node over the real control pipe, with
// the real readers, and the onboarding file shared with an install run of
// another process.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "guidance/guidance.h"
#include "journey/store.h"
#include "nodeclient/nodeclient.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "zevkonode/process.h"

namespace {

using namespace std::chrono_literals;

std::string me() {
  passwd* p = ::getpwuid(::geteuid());
  return p ? p->pw_name : "";
}

// Counts readers that have finished, so a case ends only once the readers
// that answered late are done with the node.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void One() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return count >= n; });
  }
};

nlohmann::json NodeRun(const std::string& id, const std::string& status, const std::string& started) {
  return {{"runId", id}, {"workflowId", "w1"}, {"status", status}, {"startedAt", started}, {"triggerType", "manual"}};
}

std::vector<bool> DoneOf(const guidance::Snapshot& s) {
  std::vector<bool> done;
  if (s.Steps) {
    for (const auto& step : *s.Steps) done.push_back(step.Done);
  }
  return done;
}

class AgainstTheNode : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORVANTIDE_MACHINE_ROOT", root_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANTIDE_MACHINE_ROOT"); }

  std::unique_ptr<zevkonode::testing::NodeProcess> Start(const nlohmann::json& script) {
    auto node = std::make_unique<zevkonode::testing::NodeProcess>(
        root_.path(), script, std::vector<std::string>{"--register", "--account", me()},
        std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + root_.path().string()});
    EXPECT_TRUE(node->ready());
    return node;
  }

  // The program's three readers on the node's pipe; each reports when it
  // has finished.
  guidance::Config Readers(const zevkonode::testing::NodeProcess& node, std::shared_ptr<Finished> finished) {
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath(node.socket().string())});
    std::shared_ptr<nodehealth::Service> health =
        nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); },
                               root_ / "receipt.json");
    auto activity = std::make_shared<nodeactivity::Service>(nodeactivity::NewService(client));
    return guidance::Config{
        .health =
            [health, finished] {
              auto s = health->Refresh();
              finished->One();
              return s;
            },
        .activity =
            [activity, finished] {
              auto s = activity->Refresh();
              finished->One();
              return s;
            },
        .facts =
            [client, finished](const context::Context& ctx) {
              auto facts = client.Facts(ctx);
              finished->One();
              return facts;
            },
        .store = std::make_shared<journey::Store>(root_ / "config" / "onboarding.json"),
        .now = context::SystemClock(),
    };
  }

  platform::testing::TempDir root_;
};

TEST_F(AgainstTheNode, StepsFromWhatTheNodeTells) {
  const nlohmann::json workflows = {{{"workflowId", "w1"}, {"name", "Backup"}},
                                    {{"workflowId", "w2"}, {"name", "Report"}}};
  const nlohmann::json facts_fail = {{"/v1/facts", {{{"status", 500}, {"body", "facts unavailable"}}}}};
  struct Case {
    const char* name;
    nlohmann::json script;
    std::vector<bool> done;
  } cases[] = {
      {"healthy with two workflows and a first run",
       {{"workflows", workflows}, {"recent", {NodeRun("r2", "succeeded", "2026-01-02T10:00:00Z"),
                                              NodeRun("r1", "failed", "2026-01-01T10:00:00Z")}}},
       {true, false, true, true}},
      {"the facts failing, one failed run",
       {{"workflows", workflows}, {"recent", {NodeRun("r1", "failed", "2026-01-01T10:00:00Z")}}, {"routes", facts_fail}},
       {true, false, false, true}},
      {"the facts failing, only a run in progress",
       {{"workflows", workflows}, {"recent", {NodeRun("r1", "running", "2026-01-01T10:00:00Z")}}, {"routes", facts_fail}},
       {true, false, false, false}},
      {"no workflow and no run", nlohmann::json::object(), {true, false, false, false}},
  };
  for (const auto& c : cases) {
    auto node = Start(c.script);
    auto finished = std::make_shared<Finished>();
    guidance::Service service(Readers(*node, finished));
    guidance::Snapshot s = service.Refresh();
    EXPECT_EQ(DoneOf(s), c.done) << c.name;
    EXPECT_EQ(s.CheckedAt.size(), 20u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root_ / "config" / "onboarding.json")) << c.name;
    ASSERT_TRUE(finished->WaitFor(3)) << c.name;
    node->Stop();
  }
}

// One route held past the refresh's deadline: what it would have said is
// not waited for, and the facts count as failed.
TEST_F(AgainstTheNode, ARouteHeldPastTheDeadline) {
  const nlohmann::json held = {{{"delayMs", 4000}}};
  const nlohmann::json base = {
      {"workflows", {{{"workflowId", "w1"}, {"name", "Backup"}}}},
      {"recent", {NodeRun("r1", "failed", "2026-01-01T10:00:00Z")}},
  };
  struct Case {
    const char* name;
    const char* route;
    std::vector<bool> done;
  } cases[] = {
      {"facts held: the runs decide", "/v1/facts", {true, false, false, true}},
      {"runs held: no runs, the facts failed", "/v1/runs/summary", {true, false, false, false}},
      {"status held: neither health nor activity answered", "/v1/status", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    nlohmann::json script = base;
    script["routes"] = {{c.route, held}};
    auto node = Start(script);
    auto finished = std::make_shared<Finished>();
    guidance::Config config = Readers(*node, finished);
    config.refreshTimeout = 1s;
    guidance::Service service(config);
    guidance::Snapshot s = service.Refresh();
    EXPECT_EQ(DoneOf(s), c.done) << c.name;
    // The late readers finish on their own; their answers change nothing.
    ASSERT_TRUE(finished->WaitFor(3)) << c.name;
    EXPECT_EQ(service.State(), s) << c.name;
    node->Stop();
  }
}

// A checklist that only writes: no readers, the system clock.
guidance::Config Writer(const std::filesystem::path& state) {
  guidance::Config config;
  config.store = std::make_shared<journey::Store>(state);
  return config;
}

// An install run of onboarding in another process and the checklist in
// this one write the same file, each its own fields: neither is lost.
TEST(SharedOnboardingFile, AnInstallRunInAnotherProcessKeepsTheDismissal) {
  platform::testing::TempDir dir;
  dir.Write("truth", "absent");
  const auto state = dir / "onboarding.json";
  // The run holds inside its package install until "go" exists; it is let
  // go and waited for on every way out of the test.
  struct Run {
    const platform::testing::TempDir& dir;
    errors::Result<platform::ProcessResult> result = std::unexpected(errors::New("not run"));
    std::thread thread;
    ~Run() {
      dir.Write("go", "");
      if (thread.joinable()) thread.join();
    }
  } run{dir, std::unexpected(errors::New("not run")), {}};
  run.thread = std::thread([&] {
    run.result = platform::RunProcess(context::Context::Background(), QV_ONBOARDING_RUN_PATH,
                                      {dir.path().string(), "installing"});
  });
  journey::Store store(state);
  bool installing = false;
  for (int i = 0; i < 3000 && !installing; ++i) {
    auto loaded = store.Load();
    installing = loaded && loaded->Stage == "installing";
    if (!installing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(installing);

  guidance::Service service(Writer(state));
  service.Refresh();
  EXPECT_TRUE(service.Dismiss().Dismissed);
  service.RecordEditorOpened();
  dir.Write("truth", "healthy");
  dir.Write("go", "");
  run.thread.join();
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->exitCode, 0) << run.result->output;

  auto after = store.Load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Stage, "installed") << run.result->output;
  EXPECT_TRUE(after->GuidanceDismissed) << "onboarding's save undid the dismissal";
  EXPECT_FALSE(after->EditorOpenedAt.empty()) << "onboarding's save undid the editor time";
}

// A process killed while it dismisses leaves the old flag or the new one,
// and onboarding's fields whole.
TEST(SharedOnboardingFile, KilledWhileDismissing) {
  platform::testing::TempDir dir;
  const auto state = dir / "onboarding.json";
  const std::string onboarding =
      R"({"schemaVersion":1,"stage":"failed","installOperationId":"op-1","failure":"install",)"
      R"("updatedAt":"2026-01-01T00:00:00Z"})";
  dir.Write("onboarding.json", onboarding);
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      guidance::Service service(Writer(state));
      for (;;) {
        service.Dismiss();
        service.Recall();
      }
    }
    // Let it write a few times, then kill it wherever it is.
    journey::Store store(state);
    for (int i = 0; i < 2000; ++i) {
      auto loaded = store.Load();
      if (loaded && loaded->UpdatedAt != "2026-01-01T00:00:00Z") break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = store.Load();
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Message();
    EXPECT_EQ(loaded->Stage, "failed");
    EXPECT_EQ(loaded->InstallOperationID, "op-1");
    EXPECT_EQ(loaded->Failure, "install");
  }
}

}  // namespace
