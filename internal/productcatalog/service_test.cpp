/*
 * Runs a Service against a Store in a temporary folder and compares the snapshots its calls
 * return, mostly with a scripted source in place of a real fetch. Where a test must act during a
 * check, it holds the fetch, starts the check with LaunchCheck, waits until the fetch is entered,
 * acts on the service or its gate, then releases the fetch and waits for the check to end. That
 * order fixes the interleaving without relying on timing. The gate tests settle when a fetched
 * revision is dropped and when an operation has to wait, and the last two tests use the program's
 * own sources.
 */
#include "productcatalog/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "cataloghost/cataloghost.h"
#include "logging/testing/capture.h"
#include "platform/syserror.h"
#include "productcatalog/client.h"
#include "productcatalog/preview.h"
#include "productcatalog/testing/fixtures.h"
#include "productcatalog/testing/service_fixtures.h"
#include "testsupport/waits.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::FakeSource;
using testing::Json;
using testing::WaitForCheck;
using testing::WithImages;
using testing::WithoutImages;

// Given both to the stores and to the candidates, so the two agree on which products need a newer
// program. The "9.0.0" product below counts as one because it is above this.
constexpr const char* kVersion = "1.0.0";

// GoogleTest builds a new fixture for each test, so folder and source start fresh. The table tests
// loop inside one fixture and have to clear the folder themselves.
class ServiceTest : public ::testing::Test {
 protected:
  // Each call makes another Store over the same folder. What one store accepted therefore reaches
  // the next through the disk, as it would after a restart.
  std::shared_ptr<const Store> MakeStore(StoreOptions options = {}) {
    return std::make_shared<const Store>(folder_.path(), kVersion, "ostrevale.com", std::move(options));
  }
  // Accepts r straight into the store, as an earlier run of the program did.
  void Stored(const testing::Revision& r) {
    auto accepted = MakeStore()->Accept(CandidateFor(r, kVersion));
    // A failed ASSERT leaves only this helper: the test is marked failed, yet its body runs on.
    ASSERT_TRUE(accepted) << accepted.error().Message();
  }
  // Takes source_ as it is at the call, so a test that replaces the source must do so first.
  std::shared_ptr<Service> MakeService(bool preview = false) {
    return std::make_shared<Service>(MakeStore(), source_, preview);
  }

  testing::TempFolder folder_;
  // Shared with the service, which lets a test go on scripting the source and reading its fetch
  // count while the service uses it.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
};

// State builds nothing, unlike LaunchCheck and Refresh, so before the first of those or Load the
// state is the empty text. The whole JSON text is compared because key order and the two nulls are
// part of what the page receives.
TEST_F(ServiceTest, StateBeforeAnythingIsTheEmptySnapshot) {
  Service service(MakeStore(), source_, false);
  ServiceSnapshot s = service.State();
  EXPECT_EQ(s.State, "");
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"state":"","catalog":{"catalog_version":"","revision":0,"products":null},)"
            R"("updateRequiredApps":null,"highestAccepted":0,"checking":false,"retry":false,"reason":"",)"
            R"("preview":false,"refreshBlocked":false,"refreshBlockReason":""})");
  EXPECT_EQ(source_->fetches(), 0);
}

// With nothing accepted, localSnapshot says "unavailable"; launchSnapshot turns that into
// "loading" because the revision is 0. No check has failed yet, hence no retry.
TEST_F(ServiceTest, LoadWithAnEmptyStoreIsLoading) {
  ServiceSnapshot s = MakeService()->Load();
  EXPECT_EQ(s.State, "loading");
  EXPECT_FALSE(s.Checking);
  EXPECT_FALSE(s.Retry);
  EXPECT_EQ(s.Catalog.Revision, 0u);
  EXPECT_FALSE(s.Catalog.Products.has_value());
  EXPECT_FALSE(s.UpdateRequiredApps.has_value());
  EXPECT_EQ(source_->fetches(), 0);
}

TEST_F(ServiceTest, LoadGivesTheStoredCatalogAndTheAppsThatNeedANewerProgram) {
  Json catalog = pct::ValidCatalog(4);
  // Joins the two products ValidCatalog brings, which makes the three counted below; this one
  // alone needs more than kVersion.
  catalog["products"].push_back(pct::Product("corvinel", "9.0.0"));
  Stored(testing::Build(catalog, {}));
  ServiceSnapshot s = MakeService()->Load();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Catalog.Revision, 4u);
  EXPECT_EQ(s.HighestAccepted, 4u);
  EXPECT_EQ(s.UpdateRequiredApps, (std::vector<std::string>{"corvinel"}));
  ASSERT_TRUE(s.Catalog.Products);
  EXPECT_EQ(s.Catalog.Products->size(), 3u);
  // The flag itself never reaches the page.
  std::string json = ToJSON(s).dump();
  EXPECT_EQ(json.find("RequiresQuorvantideUpdate"), std::string::npos);
  EXPECT_NE(json.find(R"("updateRequiredApps":["corvinel"])"), std::string::npos) << json;
}

TEST_F(ServiceTest, NoAppNeedsANewerProgramIsAnEmptyList) {
  Stored(WithoutImages(2));
  ServiceSnapshot s = MakeService()->Load();
  // An empty list says a catalog is held and no product needs a newer program. Null would say that
  // no catalog is held, so the two must stay distinct in the JSON as well.
  ASSERT_TRUE(s.UpdateRequiredApps);
  EXPECT_TRUE(s.UpdateRequiredApps->empty());
  std::string json = ToJSON(s).dump();
  EXPECT_TRUE(json.starts_with(R"({"state":"ready","catalog":{"catalog_version":"1.0","revision":2,"products":[)")) << json;
  EXPECT_NE(json.find(R"("updateRequiredApps":[],"highestAccepted":2,"checking":false,"retry":false,)"
                      R"("reason":"","preview":false,"refreshBlocked":false,"refreshBlockReason":""})"),
            std::string::npos)
      << json;
}

// One check and what it ends in, by what was stored and what the fetch gave.
TEST_F(ServiceTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stored;  // revision stored before
    std::function<void(FakeSource&)> fetch;
    std::string state;
    std::uint64_t revision;
    bool retry;
    std::string_view reason;
  };
  const errors::Error offline = errors::New("offline");
  // The revision is captured by value because the inner function runs later in the loop, when this
  // call's parameter is gone.
  auto serve = [](std::uint64_t r) {
    return [r](FakeSource& s) { s.Serve(CandidateFor(WithImages(r), kVersion)); };
  };
  // In the last case the store's highest revision is 3 and the fetch brings 2. Accept refuses it,
  // failedRefreshSnapshot reads revision 3 back, and since that is above 0 the state is
  // "update-unavailable" with retry, not "unavailable".
  const Case cases[] = {
      {"a new revision is accepted", 1, serve(2), "ready", 2, false, ""},
      {"a first revision is accepted", std::nullopt, serve(1), "ready", 1, false, ""},
      {"the same revision again", 1, serve(1), "ready", 1, false, ""},
      {"a failed fetch keeps the stored catalog", 1, [&](FakeSource& s) { s.Fail(offline); },
       "update-unavailable", 1, true, ReasonUpdateFailed},
      {"a failed fetch with nothing stored", std::nullopt, [&](FakeSource& s) { s.Fail(offline); },
       "unavailable", 0, true, ReasonUnavailable},
      {"an older revision is refused by the store", 3, serve(2), "update-unavailable", 3, true,
       ReasonUpdateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path());
    if (c.stored) Stored(WithImages(*c.stored));
    // A new source also starts the fetch count at zero, which the check for exactly one fetch per
    // case depends on. It must be in place before MakeService.
    source_ = std::make_shared<FakeSource>();
    c.fetch(*source_);
    auto service = MakeService();
    ServiceSnapshot s = service->RefreshNow();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Catalog.Revision, c.revision);
    EXPECT_EQ(s.Retry, c.retry);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_FALSE(s.Checking);
    EXPECT_EQ(source_->fetches(), 1);
    // The end of a check stores the snapshot it returns, and without a gate State decorates it to
    // the same values.
    EXPECT_EQ(service->State(), s);
  }
}

TEST_F(ServiceTest, MissingStoreOrSource) {
  Stored(WithoutImages(1));
  {
    // refresh ends in failedRefreshSnapshot before any fetch, and the stored revision 1 stays
    // visible beside the error.
    SCOPED_TRACE("no source: the store answers at launch, every check fails");
    Service service(MakeStore(), nullptr, false);
    EXPECT_EQ(service.Load().State, "ready");
    ServiceSnapshot s = service.RefreshNow();
    EXPECT_EQ(s.State, "update-unavailable");
    EXPECT_TRUE(s.Retry);
    EXPECT_EQ(s.Reason, ReasonUpdateFailed);
    EXPECT_EQ(s.Catalog.Revision, 1u);
  }
  {
    SCOPED_TRACE("no store: loading at launch, unavailable after a check");
    source_->Serve(CandidateFor(WithoutImages(2), kVersion));
    Service service(nullptr, source_, false);
    EXPECT_EQ(service.Load().State, "loading");
    ServiceSnapshot s = service.RefreshNow();
    EXPECT_EQ(s.State, "unavailable");
    EXPECT_TRUE(s.Retry);
    EXPECT_EQ(s.Reason, ReasonUnavailable);
    // The source has a candidate ready but is never asked, as there is no store to accept it.
    EXPECT_EQ(source_->fetches(), 0);
    EXPECT_FALSE(service.store());
  }
  {
    SCOPED_TRACE("an empty service");
    Service service;
    // No Load is needed first, because LaunchCheck builds the launch snapshot itself. The answer
    // is "loading" even if the thread starts at once: LaunchCheck holds the service's mutex until
    // it returns, and the check needs that mutex to finish.
    EXPECT_EQ(service.LaunchCheck().State, "loading");
    EXPECT_EQ(WaitForCheck(service).State, "unavailable");
  }
}

// A failed check is logged with the step it failed in, whatever text the
// cause brings (a file error has no component of its own).
TEST_F(ServiceTest, FailedCheckLogsItsStep) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string line;
  };
  // The source is kept from case to case, so Serve in the second setup has to replace the failure
  // set by the first. That setup stores revision 3 before offering 2, which is what makes Accept
  // refuse.
  const Case cases[] = {
      {"fetch", [this] { source_->Fail(platform::MakeSysError("open", "/p/catalog.json", ENOENT)); },
       "quorvantide: product catalog check failed: fetch the candidate: open /p/catalog.json: "
       "No such file or directory"},
      {"acceptance",
       [this] {
         Stored(WithoutImages(3));
         source_->Serve(CandidateFor(WithoutImages(2), kVersion));
       },
       "quorvantide: product catalog check failed: accept the candidate into the store: "
       "productcatalog: older catalog revision: candidate 2, highest 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path());
    c.setup();
    // Starts after the setup so that only lines from the refresh are captured.
    logging::testing::LogCapture log;
    EXPECT_TRUE(MakeService()->RefreshNow().Retry);
    // Exactly one line is allowed. In the fetch case the empty store is read twice, at launch and
    // after the failure, so this also shows that an empty store is not logged as an error.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(ServiceTest, OneCheckAtATime) {
  source_->Serve(CandidateFor(WithoutImages(1), kVersion));
  // Must come before LaunchCheck, or the check could end before the calls below find it running.
  source_->Hold();
  auto service = MakeService();
  ServiceSnapshot first = service->LaunchCheck();
  EXPECT_TRUE(first.Checking);
  EXPECT_EQ(first.State, "loading");
  source_->WaitFetching();
  ServiceSnapshot second = service->LaunchCheck();
  EXPECT_TRUE(second.Checking);

  // A refresh whose own deadline has ended does not wait for the check.
  auto [ended, cancel] = context::WithCancel(context::Context::Background());
  // Cancelled before the call, so the wait loop ends on its first test and Refresh returns the
  // held snapshot with the check still running.
  cancel();
  EXPECT_TRUE(service->Refresh(ended).Checking);

  // Load while the check runs rebuilds the snapshot and still reports the
  // check, so a page that loads again offers no refresh that cannot run.
  ServiceSnapshot loaded = service->Load();
  EXPECT_TRUE(loaded.Checking);
  EXPECT_EQ(loaded.State, "loading");
  EXPECT_TRUE(service->State().Checking);

  // RefreshNow waits for the running check instead of starting another.
  std::atomic<bool> returned{false};
  // Zero means the thread has not started. The wait below asks about the thread only once its id
  // is known, and also stops when the refresh returns, so a refresh that fails to wait shows up at
  // once instead of after a timeout.
  std::atomic<pid_t> refreshing{0};
  ServiceSnapshot waited;
  std::thread refresher([&] {
    refreshing = ::gettid();
    waited = service->RefreshNow();
    returned = true;
  });
  // The check is let go only once the refresh waits for it.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return returned || (refreshing != 0 && testsupport::Blocked(refreshing)); }));
  EXPECT_FALSE(returned) << "the refresh did not wait for the running check";
  source_->Release();
  // Joining also makes it sound to read waited, which is a plain value written by the other
  // thread.
  refresher.join();
  EXPECT_FALSE(waited.Checking);
  EXPECT_EQ(waited.State, "ready");
  EXPECT_EQ(waited.Catalog.Revision, 1u);
  EXPECT_EQ(source_->fetches(), 1);
  EXPECT_EQ(WaitForCheck(*service), waited);
}

TEST_F(ServiceTest, PreviewMarksEverySnapshot) {
  source_->Serve(CandidateFor(WithoutImages(1), kVersion));
  auto service = MakeService(/*preview=*/true);
  // Holds before any snapshot is built because the constructor of Core sets the mark; later
  // snapshots get it from decorateLocked.
  EXPECT_TRUE(service->State().Preview);
  EXPECT_TRUE(service->Load().Preview);
  EXPECT_TRUE(service->LaunchCheck().Preview);
  EXPECT_TRUE(WaitForCheck(*service).Preview);
  EXPECT_TRUE(service->RefreshNow().Preview);
  EXPECT_TRUE(service->preview());
}

TEST_F(ServiceTest, BusyProbeBlocksRefresh) {
  source_->Serve(CandidateFor(WithoutImages(1), kVersion));
  auto service = MakeService();
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  std::atomic<bool> busy{true};
  gate->SetBusyProbe([&] { return busy.load(); });

  ServiceSnapshot s = service->State();
  EXPECT_TRUE(s.RefreshBlocked);
  EXPECT_EQ(s.RefreshBlockReason, ReasonRefreshBlocked);
  s = service->RefreshNow();
  EXPECT_TRUE(s.RefreshBlocked);
  // Even a refused refresh first builds the launch snapshot, so the state is "loading" here and
  // not the empty text the State call before it gave.
  EXPECT_EQ(s.State, "loading");
  EXPECT_EQ(source_->fetches(), 0);

  busy = false;
  // The probe is asked anew on each call, so the block disappears without a Load or a check.
  s = service->State();
  EXPECT_FALSE(s.RefreshBlocked);
  EXPECT_EQ(s.RefreshBlockReason, "");
  s = service->RefreshNow();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(source_->fetches(), 1);
}

// Every snapshot that leaves the service carries the gate's answer, also
// the one LaunchCheck gives when it starts a check or finds one running.
TEST_F(ServiceTest, EveryCallReportsTheGate) {
  source_->Serve(CandidateFor(WithoutImages(1), kVersion));
  source_->Hold();
  auto service = MakeService();
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  EXPECT_FALSE(service->LaunchCheck().RefreshBlocked);
  source_->WaitFetching();

  // Begin can return while the fetch is held, since a check enters the gate only for the
  // acceptance, not for the fetch.
  auto end = gate->Begin();
  // RefreshNow can stand in this list because Refresh asks the gate before it looks for a running
  // check. In the other order it would wait for a fetch that is released only after the loop.
  const std::pair<const char*, std::function<ServiceSnapshot()>> while_running[] = {
      {"State", [&] { return service->State(); }},
      {"LaunchCheck", [&] { return service->LaunchCheck(); }},
      {"Load", [&] { return service->Load(); }},
      {"RefreshNow", [&] { return service->RefreshNow(); }},
  };
  for (const auto& [name, call] : while_running) {
    SCOPED_TRACE(name);
    ServiceSnapshot s = call();
    EXPECT_TRUE(s.Checking);
    EXPECT_TRUE(s.RefreshBlocked);
    EXPECT_EQ(s.RefreshBlockReason, ReasonRefreshBlocked);
  }
  source_->Release();
  EXPECT_TRUE(WaitForCheck(*service).RefreshBlocked);

  // A check started while the gate blocks ends without fetching.
  ServiceSnapshot started = service->LaunchCheck();
  EXPECT_TRUE(started.RefreshBlocked);
  EXPECT_EQ(started.RefreshBlockReason, ReasonRefreshBlocked);
  EXPECT_TRUE(WaitForCheck(*service).RefreshBlocked);
  // The one fetch is the first check's. LaunchCheck does not refuse when blocked; it starts a
  // check that finds the gate closed and ends.
  EXPECT_EQ(source_->fetches(), 1);
  end();
  ServiceSnapshot s = service->State();
  EXPECT_FALSE(s.RefreshBlocked);
  EXPECT_EQ(s.RefreshBlockReason, "");
}

TEST_F(ServiceTest, LaunchCheckRefusedByTheGateAtItsStart) {
  Stored(WithoutImages(1));
  source_->Serve(CandidateFor(WithoutImages(2), kVersion));
  auto service = MakeService();
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  auto end = gate->Begin();
  // A refusal is not a failure: the check ends with the store's own catalog, so the state stays
  // "ready" on revision 1. The operation stays open until the check is over, so the thread cannot
  // find the gate free by starting late.
  service->LaunchCheck();
  ServiceSnapshot s = WaitForCheck(*service);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Catalog.Revision, 1u);
  EXPECT_TRUE(s.RefreshBlocked);
  EXPECT_EQ(source_->fetches(), 0);
  end();
}

// What happens on the gate while a fetch is in flight, and whether the
// fetched revision becomes active.
enum class During { kBegin, kBeginAndEnd, kProbeSeenByAPoll, kProbeUndoneUnseen };

// stored puts revision 1 in the store beforehand; dropped says whether the fetched revision 2 must
// be discarded.
struct DropCase {
  const char* name;
  During during;
  bool stored;
  bool dropped;
};

class DroppedAcceptanceTest : public ServiceTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedAcceptanceTest, RevisionFetchedDuringAnOperation) {
  const DropCase& c = GetParam();
  if (c.stored) Stored(WithImages(1));
  source_->Serve(CandidateFor(WithImages(2), kVersion));
  source_->Hold();
  auto service = MakeService();
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  std::atomic<bool> busy{false};
  gate->SetBusyProbe([&] { return busy.load(); });

  service->LaunchCheck();
  // The check reads the gate's generation before it fetches. Once the fetch is entered, whatever
  // happens to the gate falls between that reading and RunIfUnchanged.
  source_->WaitFetching();
  std::function<void()> end;
  switch (c.during) {
    case During::kBegin: end = gate->Begin(); break;
    // The gate is open again when the fetch returns, so only the changed generation can reveal
    // that an operation ran.
    case During::kBeginAndEnd: gate->Begin()(); break;
    case During::kProbeSeenByAPoll:
      // State asks the probe through decorateLocked, which is how the gate gets to see the change
      // before it is undone.
      busy = true;
      (void)service->State();
      busy = false;
      break;
    case During::kProbeUndoneUnseen:
      // Nobody asks the probe between these two writes, so the gate cannot know of the change and
      // the revision is accepted.
      busy = true;
      busy = false;
      break;
  }
  source_->Release();
  ServiceSnapshot s = WaitForCheck(*service);
  // Set only for kBegin. It is called after the wait so that the operation is still open when the
  // acceptance is tried, and before the next refresh, which would otherwise be refused.
  if (end) end();

  if (!c.dropped) {
    EXPECT_EQ(s.State, "ready");
    EXPECT_EQ(s.Catalog.Revision, 2u);
    return;
  }
  EXPECT_FALSE(s.Retry);
  EXPECT_EQ(s.Reason, "");
  // A dropped acceptance ends in localSnapshot(false), without the "loading" that launchSnapshot
  // would put there. An empty store therefore gives "unavailable", but with neither retry nor
  // reason.
  EXPECT_EQ(s.State, c.stored ? "ready" : "unavailable");
  EXPECT_EQ(s.Catalog.Revision, c.stored ? 1u : 0u);
  EXPECT_FALSE(fs::exists(folder_.path() / "revisions" / "2")) << "the fetched revision was written";

  // Once the operation is over, the next refresh fetches and accepts it.
  ServiceSnapshot again = service->RefreshNow();
  EXPECT_EQ(again.State, "ready");
  EXPECT_EQ(again.Catalog.Revision, 2u);
  // The dropped candidate is not kept for later, so the second refresh fetches again.
  EXPECT_EQ(source_->fetches(), 2);
}

// The second case repeats the first on an empty store, where a drop has no older catalog to show.
// The last is the one case that expects acceptance. The names become test names and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Gate, DroppedAcceptanceTest,
    ::testing::Values(DropCase{"begin_stored", During::kBegin, true, true},
                      DropCase{"begin_nothing_stored", During::kBegin, false, true},
                      DropCase{"begin_and_end", During::kBeginAndEnd, true, true},
                      DropCase{"probe_change_seen_by_a_poll", During::kProbeSeenByAPoll, true, true},
                      DropCase{"probe_change_undone_unseen", During::kProbeUndoneUnseen, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, BeginWaitsWhileARevisionIsWritten) {
  // The thread that will call Begin, noted here because the hook below runs on the check's thread.
  const pid_t test_thread = ::gettid();
  std::mutex mu;  // guards order
  std::vector<std::string> order;
  std::atomic<bool> writing{false};
  // Keeps the hook from mistaking an earlier pause of the test thread, such as one inside
  // LaunchCheck, for the wait in Begin.
  std::atomic<bool> beginning{false};
  StoreOptions options;
  options.after_step = [&](AcceptStep step) {
    if (step == AcceptStep::kCatalogWritten) {
      writing = true;
      // The acceptance goes on only once the operation's Begin waits (or
      // has returned, and the test waits for the check).
      EXPECT_TRUE(testsupport::WaitUntil([&] { return beginning && testsupport::Blocked(test_thread); }));
    }
    // This step is recorded while RunIfUnchanged still has the gate, so "begun" can come first
    // only if Begin failed to wait.
    if (step == AcceptStep::kHighWaterWritten) {
      std::lock_guard lock(mu);
      order.push_back("written");
    }
  };
  source_->Serve(CandidateFor(WithImages(1), kVersion));
  auto service = std::make_shared<Service>(MakeStore(options), source_, false);
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  service->LaunchCheck();
  while (!writing) std::this_thread::yield();
  beginning = true;
  auto end = gate->Begin();
  {
    std::lock_guard lock(mu);
    order.push_back("begun");
  }
  ServiceSnapshot s = WaitForCheck(*service);
  end();
  EXPECT_EQ(order, (std::vector<std::string>{"written", "begun"}));
  // The operation began after the acceptance was complete, so it does not undo the revision.
  EXPECT_EQ(s.Catalog.Revision, 1u);
}

// Several State, RefreshNow and LaunchCheck calls at once while operations
// begin and end and the busy probe flips: no revision is written while an
// operation runs, every call answers, and once the operations are over a
// refresh accepts the newest revision. Run under ThreadSanitizer in CI.
TEST_F(ServiceTest, ConcurrentCallsWhileOperationsBeginAndEnd) {
  std::atomic<int> operations{0};
  std::atomic<bool> violation{false};
  std::atomic<int> written{0};
  StoreOptions options;
  options.after_step = [&](AcceptStep step) {
    if (step == AcceptStep::kStateWritten) {
      // Runs inside the acceptance. A count other than zero means that an operation was under way
      // while the revision was written.
      if (operations != 0) violation = true;
      ++written;
    }
  };
  std::atomic<std::uint64_t> next{1};
  source_->Serve([&]() -> errors::Result<Candidate> {
    // Makes the fetch long enough for operations to begin in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every fetch brings a higher number, so the store never refuses one as older. Dropped
    // candidates merely leave gaps in the accepted revisions.
    return CandidateFor(WithoutImages(next++), kVersion);
  });
  auto service = std::make_shared<Service>(MakeStore(options), source_, false);
  auto gate = std::make_shared<OperationGate>();
  AttachOperationGate(service, gate);
  std::atomic<bool> busy{false};
  gate->SetBusyProbe([&] { return busy.load(); });

  std::atomic<bool> stop{false};
  std::vector<std::thread> operators;
  for (int i = 0; i < 2; ++i) {
    operators.emplace_back([&] {
      for (int n = 0; n < 150; ++n) {
        auto end = gate->Begin();
        // Counted only after Begin has returned, and taken back before end is called. Counting
        // earlier would include an operation still waiting for a write to finish and report a
        // false violation.
        ++operations;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --operations;
        end();
      }
    });
  }
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    while (!stop) {
      busy = true;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // Each pass ends with the probe free, so whenever the loop stops the final refresh is not
      // blocked by it.
      busy = false;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      while (!stop) (void)service->State();
    });
  }
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        ServiceSnapshot s = service->RefreshNow();
        // The answer may be a blocked or a failed snapshot, but never an unbuilt one, because
        // Refresh loads before it does anything else.
        if (s.State.empty()) violation = true;
      }
    });
  }
  callers.emplace_back([&] {
    while (!stop) {
      (void)service->LaunchCheck();
      (void)service->Load();
    }
  });
  // The operators do a fixed amount of work and so set the length of the test. The callers loop
  // until stop, which must be set before they are joined.
  for (auto& t : operators) t.join();
  stop = true;
  for (auto& t : callers) t.join();
  (void)WaitForCheck(*service);

  EXPECT_FALSE(violation) << "a revision was written while an operation ran, or a call gave no snapshot";
  ServiceSnapshot last = service->RefreshNow();
  EXPECT_EQ(last.State, "ready");
  EXPECT_FALSE(last.RefreshBlocked);
  // next is one past the last number handed out. No check is running by now, so the refresh above
  // made its own fetch and its revision is the newest.
  EXPECT_EQ(last.Catalog.Revision, next.load() - 1) << "the newest fetched revision is active";
  EXPECT_GE(written.load(), 1);
}

// The program's two sources end to end.
TEST_F(ServiceTest, SignedCatalogHost) {
  auto host = cataloghost::Host::Start();
  ASSERT_TRUE(host) << host.error().Message();
  auto r = WithImages(3);
  (*host)->Publish(r.raw, 3, r.images);
  // Address, keys and certificate come from the running host, so the host must be started before
  // the client is configured.
  ClientConfig config;
  config.BaseURL = (*host)->BaseURL();
  config.TrustedKeys = (*host)->TrustedKeys();
  config.ClientVersion = kVersion;
  config.HTTP.extra_ca_pem = (*host)->CACertificate();
  auto client = NewClient(config);
  ASSERT_TRUE(client) << client.error().Message();
  Service service(MakeStore(), std::make_shared<Client>(std::move(*client)), false);
  // The folder is empty, so revision 3 below can only have come from the host.
  EXPECT_EQ(service.Load().State, "loading");
  EXPECT_TRUE(service.LaunchCheck().Checking);
  ServiceSnapshot s = WaitForCheck(service);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Catalog.Revision, 3u);
  EXPECT_FALSE(s.Preview);
}

TEST_F(ServiceTest, PreviewCatalog) {
  auto preview = NewPreviewSource(fs::path(PREVIEW_CATALOG_DIR) / "catalog.json", kVersion);
  ASSERT_TRUE(preview) << preview.error().Message();
  // The last argument is what marks the snapshots as preview; the service does not derive it from
  // the kind of source.
  Service service(MakeStore(), std::make_shared<PreviewSource>(std::move(*preview)), true);
  service.Load();
  service.LaunchCheck();
  ServiceSnapshot s = WaitForCheck(service);
  EXPECT_EQ(s.State, "ready");
  EXPECT_TRUE(s.Preview);
  ASSERT_TRUE(s.Catalog.Products);
  // Tied to the preview catalog.json: adding or removing a product there changes this number.
  EXPECT_EQ(s.Catalog.Products->size(), 3u);
}

}  // namespace
}  // namespace productcatalog
