#include "zevkomutation/lease_state.h"

namespace zevkomutation {

namespace detail {

LeaseState::~LeaseState() { ReleaseOnce(); }

void LeaseState::ReleaseOnce() {
  std::call_once(once, [this] { Run(); });
}

void LeaseState::Run() {
  if (before_unlock) before_unlock();
  if (file.valid()) {
    int fd = file.Release();
    auto unlocked = ops->unlock(fd);
    auto closed = ops->close(fd);
    if (!unlocked) {
      err = unlocked.error();
    } else if (!closed) {
      err = closed.error();
    }
  }
  if (release) release();
  if (next.state_ != nullptr) {
    auto released = next.Release();
    if (!released && !err) err = released.error();
  }
  // Whatever the actions and the chained lease kept alive (the held folder,
  // the coordinator) goes now, not with the last copy of this lease.
  before_unlock = nullptr;
  release = nullptr;
  next = Lease();
}

}  // namespace detail

errors::Result<void> Lease::Release() const {
  if (state_ == nullptr) return errors::Ok();
  state_->ReleaseOnce();
  if (state_->err) return *state_->err;
  return errors::Ok();
}

}  // namespace zevkomutation
