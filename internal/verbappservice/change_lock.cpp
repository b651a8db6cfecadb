// The change-lock glue: taking and refusing the app's change lease, and
// closing an operation.
#include "verbappservice/provider.h"
#include "zevkomutation/busy.h"

namespace verbappservice {

namespace ph = producthub;

Provider::Begun Provider::begin(std::string_view operation) {
  if (isRunning()) return {std::nullopt, Snapshot()};
  auto lease = cfg_.Lock.AcquireFor(desc_.AppID);
  if (!lease) return {std::nullopt, refuseBusy(lease.error())};
  Begun begun;
  {
    std::lock_guard lock(mu_);
    if (!st_.running) {
      st_.running = true;
      ++st_.gen;
      st_.operation = std::string(operation);
      st_.failure.clear();
      st_.busyHolder.clear();
      begun.lease = *lease;
    }
    begun.row = project(desc_, st_);
  }
  // Another operation of this provider began meanwhile: give the lease
  // back, outside the mutex like every other call of the lock.
  if (!begun.lease) releaseLease(*lease);
  return begun;
}

producthub::AppSnapshot Provider::refuseBusy(const errors::Error& err) {
  std::string holder;
  if (const auto* busy = errors::As<zevkomutation::BusyError>(err)) holder = busy->Holder;
  const bool isBusy = errors::Is(err, zevkomutation::ErrBusy);
  if (holder.empty() && isBusy && cfg_.ExternalHolder) holder = cfg_.ExternalHolder();
  std::string kind(ph::kFailureOperationBusy);
  if (!isBusy) {
    logf("quorvantide: %s lifecycle lock unavailable: %v", desc_.AppID, err);
    kind = std::string(ph::kFailureUnknown);
    holder.clear();
  }
  std::lock_guard lock(mu_);
  st_.failure = std::move(kind);
  st_.busyHolder = std::move(holder);
  return project(desc_, st_);
}

void Provider::releaseLease(const zevkomutation::Lease& lease) {
  if (auto released = lease.Release(); !released) {
    logf("quorvantide: %s lifecycle lock release: %v", desc_.AppID, released.error());
  }
}

void Provider::end(const zevkomutation::Lease& lease) {
  releaseLease(lease);
  endOperation();
}

}  // namespace verbappservice
