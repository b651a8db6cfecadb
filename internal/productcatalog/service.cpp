#include "productcatalog/service.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "logging/logging.h"

namespace productcatalog {
namespace {

namespace sdk = seam::productcatalog;

// Closed once, when the running check ends.
class CheckDone {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Until closed or ctx ends. A context gives no wake-up of its own, so an
  // ending context is noticed within one short step.
  void Wait(const context::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!closed_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  }

 private:
  std::mutex mu_;  // guards closed_; taken by nothing else
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

nlohmann::ordered_json ToJSON(const ServiceSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = s.State;
  j["catalog"] = sdk::ToJSON(s.Catalog);
  j["updateRequiredApps"] = s.UpdateRequiredApps ? nlohmann::ordered_json(*s.UpdateRequiredApps) : nullptr;
  j["highestAccepted"] = s.HighestAccepted;
  j["checking"] = s.Checking;
  j["retry"] = s.Retry;
  j["reason"] = s.Reason;
  j["preview"] = s.Preview;
  j["refreshBlocked"] = s.RefreshBlocked;
  j["refreshBlockReason"] = s.RefreshBlockReason;
  return j;
}

void to_json(nlohmann::json& j, const ServiceSnapshot& snapshot) { j = nlohmann::json(ToJSON(snapshot)); }

struct Service::Core {
  Core(std::shared_ptr<const Store> store_in, std::shared_ptr<const Source> source_in, bool preview_in)
      : store(std::move(store_in)), source(std::move(source_in)), preview(preview_in) {
    state.Preview = preview;
  }

  // Fixed at construction.
  const std::shared_ptr<const Store> store;
  const std::shared_ptr<const Source> source;
  const bool preview;

  // Guards every field below. First in the lock order: then the gate's
  // mutex (decoration), and the store's locks when a local snapshot is
  // built. A check fetches and accepts without it.
  std::mutex mu;
  ServiceSnapshot state;
  bool loaded = false;
  bool checking = false;
  std::shared_ptr<CheckDone> checkDone;  // present only while checking
  std::shared_ptr<OperationGate> gate;

  // The store's accepted catalog, or an empty "unavailable" snapshot.
  ServiceSnapshot localSnapshot(bool retry) const {
    ServiceSnapshot s;
    if (store) {
      auto loaded_catalog = store->Load();
      // An empty store is no failure; anything else the page cannot say.
      if (!loaded_catalog && !(loaded_catalog.error() == ErrNoAccepted)) {
        logging::Printf("quorvantide: product catalog: load the accepted catalog from the store: %v",
                        loaded_catalog.error());
      }
      if (loaded_catalog) {
        s.State = StateReady;
        s.HighestAccepted = loaded_catalog->HighestAccepted;
        std::vector<std::string> apps;
        if (loaded_catalog->Catalog.Products) {
          for (const Product& p : *loaded_catalog->Catalog.Products) {
            if (p.RequiresQuorvantideUpdate) apps.push_back(p.App);
          }
        }
        s.UpdateRequiredApps = std::move(apps);
        s.Catalog = std::move(loaded_catalog->Catalog);
        return s;
      }
    }
    s.State = StateUnavailable;
    s.Retry = retry;
    return s;
  }

  ServiceSnapshot launchSnapshot() const {
    ServiceSnapshot s = localSnapshot(false);
    if (s.Catalog.Revision == 0) {
      s.State = StateLoading;
      s.Retry = false;
      s.Reason.clear();
    }
    return s;
  }

  ServiceSnapshot failedRefreshSnapshot() const {
    ServiceSnapshot s = localSnapshot(true);
    if (s.Catalog.Revision > 0) {
      s.State = StateUpdateUnavailable;
      s.Reason = ReasonUpdateFailed;
    } else {
      s.State = StateUnavailable;
      s.Reason = ReasonUnavailable;
    }
    s.Retry = true;
    return s;
  }

  // Every snapshot that leaves the service passes through here: "checking"
  // follows the service's own flag, whatever snapshot is held.
  ServiceSnapshot decorateLocked(ServiceSnapshot s) const {
    s.Checking = checking;
    s.Preview = preview;
    if (gate) {
      bool allowed = gate->Allows(gate->Generation());
      s.RefreshBlocked = !allowed;
      s.RefreshBlockReason = allowed ? "" : std::string(ReasonRefreshBlocked);
    }
    return s;
  }

  void ensureLoadedLocked() {
    if (loaded) return;
    state = decorateLocked(launchSnapshot());
    loaded = true;
  }

  void beginCheckLocked() {
    checking = true;
    checkDone = std::make_shared<CheckDone>();
    state.Checking = true;
  }

  ServiceSnapshot finishCheckLocked(ServiceSnapshot s) {
    state = std::move(s);
    checking = false;
    state.Checking = false;
    if (checkDone) {
      checkDone->Close();
      checkDone.reset();
    }
    return state;
  }

  // The check; begun under mu by the caller, run without it.
  ServiceSnapshot refresh(const context::Context& ctx) {
    std::shared_ptr<OperationGate> g;
    {
      std::lock_guard lock(mu);
      g = gate;
    }
    std::uint64_t generation = 0;
    if (g) {
      generation = g->Generation();
      if (!g->Allows(generation)) {
        std::lock_guard lock(mu);
        return finishCheckLocked(decorateLocked(localSnapshot(false)));
      }
    }
    if (!store || !source) {
      std::lock_guard lock(mu);
      return finishCheckLocked(decorateLocked(failedRefreshSnapshot()));
    }

    errors::Result<void> outcome = errors::Ok();
    auto candidate = source->Fetch(ctx);
    if (!candidate) {
      outcome = errors::Errorf("fetch the candidate: %w", candidate.error());
    } else {
      auto accept = [&]() -> errors::Result<void> {
        auto accepted = store->Accept(*candidate);
        if (!accepted) return errors::Errorf("accept the candidate into the store: %w", accepted.error());
        return errors::Ok();
      };
      if (g) {
        auto [ran, result] = g->RunIfUnchanged(generation, accept);
        outcome = ran ? std::move(result) : errors::Result<void>(errOperationChanged);
      } else {
        outcome = accept();
      }
    }

    std::lock_guard lock(mu);
    if (outcome || errors::Is(outcome.error(), errOperationChanged)) {
      return finishCheckLocked(decorateLocked(localSnapshot(false)));
    }
    logging::Printf("quorvantide: product catalog check failed: %v", outcome.error());
    return finishCheckLocked(decorateLocked(failedRefreshSnapshot()));
  }

  // The check with nothing escaping it (a thread of its own must not
  // throw, and a check that threw must still end).
  ServiceSnapshot check(const context::Context& ctx) {
    try {
      return refresh(ctx);
    } catch (const std::exception& e) {
      logging::Printf("quorvantide: product catalog check failed: %s", e.what());
    }
    std::lock_guard lock(mu);
    return finishCheckLocked(decorateLocked(failedRefreshSnapshot()));
  }

  static void runDetached(const std::shared_ptr<Core>& core) { core->check(context::Context::Background()); }
};

Service::Service() : Service(nullptr, nullptr, false) {}

Service::Service(std::shared_ptr<const Store> store, std::shared_ptr<const Source> source, bool preview)
    : core_(std::make_shared<Core>(std::move(store), std::move(source), preview)) {}

Service::~Service() = default;

ServiceSnapshot Service::Load() {
  std::lock_guard lock(core_->mu);
  core_->state = core_->decorateLocked(core_->launchSnapshot());
  core_->loaded = true;
  return core_->state;
}

ServiceSnapshot Service::LaunchCheck() {
  std::lock_guard lock(core_->mu);
  core_->ensureLoadedLocked();
  if (core_->checking) return core_->decorateLocked(core_->state);
  core_->beginCheckLocked();
  try {
    // Detached from the caller: the check ends on its own, with no
    // deadline, and keeps the core alive until then.
    std::thread(&Core::runDetached, core_).detach();
  } catch (const std::system_error& e) {
    logging::Printf("quorvantide: product catalog check could not start: %s", e.what());
    return core_->finishCheckLocked(core_->decorateLocked(core_->failedRefreshSnapshot()));
  }
  return core_->decorateLocked(core_->state);
}

ServiceSnapshot Service::State() {
  std::lock_guard lock(core_->mu);
  return core_->decorateLocked(core_->state);
}

ServiceSnapshot Service::RefreshNow() { return Refresh(context::Context::Background()); }

ServiceSnapshot Service::Refresh(const context::Context& ctx) {
  std::unique_lock lock(core_->mu);
  core_->ensureLoadedLocked();
  if (core_->gate && !core_->gate->Allows(core_->gate->Generation())) {
    ServiceSnapshot s = core_->state;
    s.Checking = core_->checking;
    s.Preview = core_->preview;
    s.RefreshBlocked = true;
    s.RefreshBlockReason = ReasonRefreshBlocked;
    return s;
  }
  if (core_->checking) {
    auto done = core_->checkDone;
    lock.unlock();
    done->Wait(ctx);
    return State();
  }
  core_->beginCheckLocked();
  lock.unlock();
  return core_->check(ctx);
}

std::shared_ptr<const Store> Service::store() const { return core_->store; }

bool Service::preview() const { return core_->preview; }

void AttachOperationGate(const std::shared_ptr<Service>& service, const std::shared_ptr<OperationGate>& gate) {
  if (!service || !gate) return;
  std::lock_guard lock(service->core_->mu);
  service->core_->gate = gate;
}

}  // namespace productcatalog
