// Scripted collaborators of the hub service for tests: each keeps the
// snapshot it gives (set by the test, changed by its operations as the
// real service would), records the calls it gets in one shared log, and is
// safe to call from many threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journey/bridge.h"
#include "productcatalog/gateways.h"
#include "producthub/collaborators.h"

namespace producthub::testing {

// One log is shared by several fakes, so its entries give the order of calls across collaborators,
// not just within one. It has its own mutex, and the fakes here add to it before they take theirs,
// so the two locks are not held together.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Gives a copy made under the lock, so a caller can walk it while other threads go on adding.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls other than the snapshot reads (State, Running, Rows, Busy,
  // Snapshot).
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    // Filters the copy from Calls with no lock held. The match is on the end of an entry:
    // "health.State" is dropped, while "journey.StartInstallation" stays.
    for (auto& c : Calls()) {
      if (!c.ends_with(".State") && !c.ends_with(".Running") && !c.ends_with(".Rows") && !c.ends_with(".Busy") &&
          !c.ends_with(".Snapshot")) {
        out.push_back(c);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Holds the scripted snapshot together with its mutex. Subclasses with more state guard it with
// the same mutex, so an operation can test and change both in one step.
template <class Snap>
class Scripted {
 public:
  explicit Scripted(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void Set(Snap s) {
    std::lock_guard lock(mu_);
    snap_ = std::move(s);
  }
  // Takes mu_, which is not recursive: a method that already holds it must read snap_ directly
  // instead of calling this or record.
  Snap Get() const {
    std::lock_guard lock(mu_);
    return snap_;
  }

 protected:
  Snap record(const char* call) const {
    log_->Add(call);
    return Get();
  }
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;  // guards snap_ and what subclasses add
  // Value-initialised, so a fake scripted with a bool starts out false.
  Snap snap_{};
};

class FakeHealth final : public HealthService, public Scripted<HealthInput> {
 public:
  using Scripted::Scripted;
  HealthInput State() const override { return record("health.State"); }
};

class FakeJourney final : public JourneyService, public Scripted<journey::Snapshot> {
 public:
  using Scripted::Scripted;
  // What Reset gives, when it is not the plain fresh record.
  void SetResetResult(journey::Snapshot s) {
    std::lock_guard lock(mu_);
    reset_ = std::move(s);
  }
  void SetRunning(bool running) {
    std::lock_guard lock(mu_);
    running_ = running;
  }
  // The editor cannot be opened: Open answers as the bridge does then.
  void SetOpenFails(bool fails) {
    std::lock_guard lock(mu_);
    openFails_ = fails;
  }
  journey::Snapshot Open() override {
    log_->Add("journey.Open");
    std::lock_guard lock(mu_);
    // Written on each call, so a true from an earlier Open does not outlast a change of stage.
    // With stage "installed" and openFails_ set it becomes false; if OpenEnabled is set too, the
    // new reason stays in the snapshot for later reads.
    snap_.EditorOpened = snap_.Stage == "installed" && !openFails_;
    if (openFails_ && snap_.OpenEnabled) snap_.Reason = std::string(journey::kReasonOpenFailed);
    return snap_;
  }
  journey::Snapshot Refresh() override { return record("journey.Refresh"); }
  journey::Snapshot Reset() override {
    log_->Add("journey.Reset");
    std::lock_guard lock(mu_);
    // Replaces the snapshot but leaves running_ alone; a started run ends only through
    // SetRunning(false).
    snap_ = reset_;
    return snap_;
  }
  journey::Snapshot RetryInstallation() override { return start("journey.RetryInstallation"); }
  journey::Snapshot StartInstallation() override { return start("journey.StartInstallation"); }
  journey::Snapshot State() const override { return record("journey.State"); }
  bool Running() const override {
    log_->Add("journey.Running");
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  // Tests and sets running_ under one lock, so of two threads that start at once one begins the
  // run and the other gets the snapshot that run left.
  journey::Snapshot start(const char* call) {
    log_->Add(call);
    std::lock_guard lock(mu_);
    if (running_) return snap_;  // the bridge refuses a second run
    running_ = true;
    snap_ = journey::Snapshot{.Stage = "installing", .Busy = true, .OperationPhase = "release_download",
                              .OperationStatus = "running"};
    return snap_;
  }
  journey::Snapshot reset_{.Stage = "none"};
  bool running_ = false;
  bool openFails_ = false;
};

class FakeUpdate final : public UpdateService, public Scripted<UpdateInput> {
 public:
  using Scripted::Scripted;
  // What CheckNow and CheckLatestRelease find.
  void SetCheckResult(UpdateInput s) {
    std::lock_guard lock(mu_);
    check_ = std::move(s);
  }
  UpdateInput Apply() override {
    log_->Add("update.Apply");
    std::lock_guard lock(mu_);
    // Acts on "available" alone, so a second Apply finds "applying" and changes nothing. The other
    // fields, such as the versions, are kept.
    if (snap_.State == "available") snap_.State = "applying";
    return snap_;
  }
  UpdateInput CheckLatestRelease() override { return check("update.CheckLatestRelease"); }
  UpdateInput CheckNow() override { return check("update.CheckNow"); }
  UpdateInput State() const override { return record("update.State"); }

 private:
  UpdateInput check(const char* call) {
    log_->Add(call);
    std::lock_guard lock(mu_);
    // Without a scripted result the check leaves the snapshot as it was. The result is kept, so
    // later checks give it again.
    if (check_) snap_ = *check_;
    return snap_;
  }
  std::optional<UpdateInput> check_;
};

class FakeUninstall final : public UninstallService, public Scripted<RemovalInput> {
 public:
  using Scripted::Scripted;
  void Clear() override {
    log_->Add("uninstall.Clear");
    std::lock_guard lock(mu_);
    // A running removal survives Clear; a finished one is reset to the empty record.
    if (!snap_.Running) snap_ = {};
  }
  RemovalInput Start() override {
    log_->Add("uninstall.Start");
    std::lock_guard lock(mu_);
    snap_ = {.Running = true, .Phase = "waiting-authorization"};
    return snap_;
  }
  RemovalInput State() const override { return record("uninstall.State"); }
};

class FakeApps final : public AppsService, public Scripted<bool> {
 public:
  using Scripted::Scripted;
  std::map<std::string, AppSnapshot> Rows() const override {
    log_->Add("apps.Rows");
    // The scripted bool becomes the Busy flag of one fixed row. Get takes the lock itself, so it
    // is not held here.
    return {{"saxel", AppSnapshot{.ProductID = "saxel", .DisplayName = "Saxel", .Busy = Get()}}};
  }
  bool Busy() const override { return record("apps.Busy"); }
};

class FakeManaged final : public productcatalog::CatalogManagedGateway, public Scripted<bool> {
 public:
  // The base starts out false, which would refuse every request, so the constructor turns the
  // answer to true until a test sets it otherwise.
  explicit FakeManaged(std::shared_ptr<CallLog> log) : Scripted(std::move(log)) { Set(true); }
  bool Allows(const std::string& product_id, const std::string& capability,
              const std::string& observed_id) const override {
    // The arguments go into the log, where a test can check them; the answer does not depend on
    // them.
    log_->Add("managed.Allows " + product_id + " " + capability + " " + observed_id);
    return Get();
  }
};

class FakeCatalogDestination final : public productcatalog::CatalogDestinationGateway {
 public:
  explicit FakeCatalogDestination(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  productcatalog::DestinationResult Open(const context::Context& ctx, const std::string& product_id,
                                         const std::string& action_id) const override {
    // The suffix lets a test see that the caller passed a context with a deadline.
    log_->Add("destination.Open " + product_id + " " + action_id + (ctx.Deadline() ? " deadline" : ""));
    return {.Opened = true, .Retry = false, .Reason = ""};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace producthub::testing
