#include "productcatalog/gate.h"

namespace productcatalog {

// Shared with the end functions, so that one called after the gate object
// is gone still finds what it changes.
struct OperationGate::Shared {
  // Guards every field below. Lock order: the catalog service's mutex, then
  // this one, then whatever the busy probe takes; this one, then the store's
  // locks (an acceptance runs under it).
  std::mutex mu;
  int active = 0;
  std::uint64_t generation = 0;
  std::function<bool()> busyProbe;
  bool lastBusy = false;

  // Asks the probe; a changed answer advances the generation.
  void observeLocked() {
    bool busy = busyProbe ? busyProbe() : false;
    if (busy != lastBusy) {
      lastBusy = busy;
      ++generation;
    }
  }
  bool allowsLocked(std::uint64_t g) const { return active == 0 && !lastBusy && generation == g; }
};

OperationGate::OperationGate() : shared_(std::make_shared<Shared>()) {}

void OperationGate::SetBusyProbe(std::function<bool()> probe) {
  std::lock_guard lock(shared_->mu);
  shared_->busyProbe = std::move(probe);
  shared_->observeLocked();
}

std::function<void()> OperationGate::Begin() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->observeLocked();
    ++shared_->active;
    ++shared_->generation;
  }
  // ended is read and set under the gate's mutex.
  auto ended = std::make_shared<bool>(false);
  return [shared = shared_, ended] {
    std::lock_guard lock(shared->mu);
    if (*ended) return;
    *ended = true;
    --shared->active;
    ++shared->generation;
    shared->observeLocked();
  };
}

std::uint64_t OperationGate::Generation() {
  std::lock_guard lock(shared_->mu);
  shared_->observeLocked();
  return shared_->generation;
}

bool OperationGate::Allows(std::uint64_t generation) {
  std::lock_guard lock(shared_->mu);
  shared_->observeLocked();
  return shared_->allowsLocked(generation);
}

std::pair<bool, errors::Result<void>> OperationGate::RunIfUnchanged(
    std::uint64_t generation, const std::function<errors::Result<void>()>& fn) {
  std::lock_guard lock(shared_->mu);
  shared_->observeLocked();
  if (!shared_->allowsLocked(generation)) return {false, errors::Ok()};
  return {true, fn ? fn() : errors::Ok()};
}

}  // namespace productcatalog
