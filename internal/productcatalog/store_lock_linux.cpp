// The store's two locks: one mutex per folder path in the process, then an
// open-file-description lock on byte 0 of ".catalog.lock" across processes.
#include <fcntl.h>

#include <map>
#include <mutex>

#include "platform/filelock.h"
#include "platform/files.h"
#include "productcatalog/store.h"
#include "productcatalog/store_locks.h"

namespace productcatalog {
namespace {

std::mutex& storeLock(const std::string& dir) {
  static std::mutex map_mu;  // guards storeLocks
  // One mutex per exact folder path text, kept for the life of the process.
  static std::map<std::string, std::unique_ptr<std::mutex>> storeLocks;
  std::lock_guard guard(map_mu);
  auto& slot = storeLocks[dir];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

errors::Result<std::unique_ptr<Store::Locks>> Store::lock() const {
  auto locks = std::make_unique<Locks>(storeLock(dir_.string()));
  TRY(acquireProcessLock(*locks));
  return locks;
}

errors::Result<void> Store::acquireProcessLock(Locks& locks) const {
  auto held = TRY(folder({}, true));
  auto file = TRY(platform::OpenAt(held.fd.get(), ".catalog.lock", O_RDWR | O_CREAT, 0600));
  std::shared_ptr<const context::Clock> clock = options_.clock ? options_.clock : context::SystemClock();
  std::shared_ptr<context::Sleeper> sleeper = options_.sleeper ? options_.sleeper : context::RealSleeper();
  context::Context ctx = context::Context::WithClock(clock);
  const context::Time start = clock->Now();
  while (true) {
    auto locked = platform::TryLockRange(file.get(), platform::LockMode::kExclusive, 0, 1);
    if (locked) break;
    if (!errors::Is(locked.error(), platform::ErrLockHeld)) return locked.error();
    if (clock->Now() - start >= processLockWait) return ErrStoreBusy;
    (void)sleeper->Sleep(ctx, lockRetryInterval);
  }
  locks.file = std::move(file);
  return errors::Ok();
}

}  // namespace productcatalog
