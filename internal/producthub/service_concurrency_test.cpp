// The hub under every page call at once, with changes of Zevko that take
// the real change lock, the real catalog service refreshing the preview
// catalog behind the same gate, a catalog check that tries to accept a
// revision meanwhile, and changes that end on their own time. Built also under
// ThreadSanitizer: no race, no deadlock (the gate calls the hub's probe
// under its own lock while the hub's operations call Begin), no second
// change admitted, and no acceptance while a change runs.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"
#include "productcatalog/preview.h"
#include "productcatalog/service.h"
#include "productcatalog/store.h"
#include "producthub/service.h"
#include "zevkomutation/coordinator.h"

namespace producthub {
namespace {

// What the three changing collaborators share: the change lock and counts
// of what ran.
struct Changes {
  explicit Changes(zevkomutation::Coordinator c) : lock(std::move(c)) {}
  zevkomutation::Coordinator lock;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::atomic<bool> acceptedDuringChange{false};

  // One change: taken with the lease, or refused when another holds it.
  struct Held {
    std::mutex mu;  // guards lease and on
    zevkomutation::Lease lease;
    bool on = false;
  };
  bool begin(Held& h) {
    std::lock_guard lock_(h.mu);
    if (h.on) return false;
    auto lease = lock.Acquire();
    if (!lease) {
      ++refused;
      return false;
    }
    h.lease = *lease;
    h.on = true;
    ++started;
    int now = ++running;
    for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    return true;
  }
  void end(Held& h) {
    std::lock_guard lock_(h.mu);
    if (!h.on) return;
    h.on = false;
    --running;
    (void)h.lease.Release();
  }
  static bool on(Held& h) {
    std::lock_guard lock_(h.mu);
    return h.on;
  }
};

class Health final : public HealthService {
 public:
  std::atomic<bool> installed{false};
  HealthInput State() const override {
    return installed ? HealthInput{.State = "healthy", .NodeVersion = "1.4.0"} : HealthInput{.State = "uninstalled"};
  }
};

class Journey final : public JourneyService {
 public:
  explicit Journey(Changes& c) : changes_(c) {}
  journey::Snapshot Open() override { return snapshot(); }
  journey::Snapshot Refresh() override { return snapshot(); }
  journey::Snapshot Reset() override { return snapshot(); }
  journey::Snapshot RetryInstallation() override { return StartInstallation(); }
  journey::Snapshot StartInstallation() override {
    changes_.begin(run);
    return snapshot();
  }
  journey::Snapshot State() const override { return snapshot(); }
  bool Running() const override { return Changes::on(run); }
  mutable Changes::Held run;

 private:
  journey::Snapshot snapshot() const {
    if (Changes::on(run)) {
      return {.Stage = "installing", .Busy = true, .OperationPhase = "release_download", .OperationStatus = "running"};
    }
    return {.Stage = "none"};
  }
  Changes& changes_;
};

class Updates final : public UpdateService {
 public:
  explicit Updates(Changes& c) : changes_(c) {}
  UpdateInput Apply() override {
    changes_.begin(run);
    return State();
  }
  UpdateInput CheckLatestRelease() override { return State(); }
  UpdateInput CheckNow() override { return State(); }
  UpdateInput State() const override {
    return {.State = Changes::on(run) ? "applying" : "available", .InstalledVersion = "1.4.0",
            .LatestVersion = "1.5.0"};
  }
  mutable Changes::Held run;

 private:
  Changes& changes_;
};

class Removal final : public UninstallService {
 public:
  explicit Removal(Changes& c) : changes_(c) {}
  void Clear() override {}
  RemovalInput Start() override {
    changes_.begin(run);
    return State();
  }
  RemovalInput State() const override {
    return Changes::on(run) ? RemovalInput{.Running = true, .Phase = "removing"} : RemovalInput{};
  }
  mutable Changes::Held run;

 private:
  Changes& changes_;
};

TEST(ServiceConcurrencyTest, EveryCallAtOnceAdmitsOneChangeAndNoAcceptanceUnderIt) {
  platform::testing::TempDir dir;
  Changes changes{zevkomutation::Coordinator(dir.path() / "onboarding.lock")};
  auto health = std::make_shared<Health>();
  auto onboarding = std::make_shared<Journey>(changes);
  auto updates = std::make_shared<Updates>(changes);
  auto removal = std::make_shared<Removal>(changes);
  auto hub = std::make_shared<Service>(
      ServiceConfig{.health = health, .journey = onboarding, .update = updates, .uninstall = removal});
  auto gate = std::make_shared<productcatalog::OperationGate>();
  AttachCatalogOperationGate(hub, gate);
  // The real catalog service on the preview catalog (no network) behind the
  // same gate: its refresh takes its own mutex, then the gate's, then asks
  // the hub's probe.
  auto preview = productcatalog::NewPreviewSource(PREVIEW_CATALOG, "1.0.0");
  ASSERT_TRUE(preview) << preview.error().Message();
  auto catalog = std::make_shared<productcatalog::Service>(
      std::make_shared<const productcatalog::Store>(dir.path() / "catalog", "1.0.0", "ostrevale.com"),
      std::make_shared<const productcatalog::PreviewSource>(std::move(*preview)), true);
  productcatalog::AttachOperationGate(catalog, gate);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The page: every operation, from several tasks.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        switch ((i + t) % 11) {
          case 0: hub->State(); break;
          case 1: hub->Refresh(); break;
          case 2: hub->StartInstall(); break;
          case 3: hub->RetryInstall(); break;
          case 4: hub->CancelInstall(); break;
          case 5: hub->Open(); break;
          case 6: hub->CheckForUpdates(); break;
          case 7: hub->InstallUpdate(); break;
          case 8: hub->StartUninstall(); break;
          case 9: hub->OpenDestination("saxel-product"); break;
          default: hub->OpenCatalogDestination("zevko", "learn"); break;
        }
      }
    });
  }
  // The catalog's own refreshes.
  threads.emplace_back([&] {
    while (!stop) catalog->RefreshNow();
  });
  // A catalog check by hand: take the generation, "fetch", try to accept.
  threads.emplace_back([&] {
    while (!stop) {
      std::uint64_t generation = gate->Generation();
      std::this_thread::yield();
      gate->RunIfUnchanged(generation, [&]() -> errors::Result<void> {
        if (changes.running > 0) changes.acceptedDuringChange = true;
        return errors::Ok();
      });
    }
  });
  // Changes end on their own time; Zevko comes and goes.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      if (Changes::on(onboarding->run)) health->installed = true;
      if (Changes::on(removal->run)) health->installed = false;
      changes.end(onboarding->run);
      changes.end(updates->run);
      changes.end(removal->run);
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(changes.mostAtOnce, 1);
  EXPECT_GT(changes.started, 0);
  EXPECT_FALSE(changes.acceptedDuringChange);
  changes.end(onboarding->run);
  changes.end(updates->run);
  changes.end(removal->run);
  EXPECT_TRUE(gate->Allows(gate->Generation()));
  // Once nothing changes Zevko, the catalog's refresh is accepted again.
  EXPECT_EQ(catalog->RefreshNow().State, "ready");
}

}  // namespace
}  // namespace producthub
