// Observing the installed app, and the single-flight refresh.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "verbappservice/failures.h"
#include "verbappservice/provider.h"

namespace verbappservice {

namespace ph = producthub;

// The end of one refresh, announced once to every waiter.
struct Provider::RefreshSignal {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;

  void announce() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Until the announcement or the end of ctx, whichever comes first. The
  // context offers no wake-up of its own, so its end is looked at between
  // short waits.
  void wait(const context::Context& ctx) {
    std::unique_lock lock(mu);
    while (!done && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
  }
};

Observation Provider::look(const context::Context& ctx) {
  Observation observed{.At = cfg_.Clock->Now()};
  observed.Truth = std::string(ph::kTruthKnown);
  if (!cfg_.Installed(cfg_.Runner->EntryPoint())) {
    observed.Installation = std::string(ph::kInstallationUninstalled);
    return observed;
  }
  observed.Installation = std::string(ph::kInstallationInstalled);
  auto status = cfg_.Runner->Status(ctx);
  errors::Result<std::string> version = std::unexpected(errors::New("not read"));
  if (status) version = cfg_.Runner->Version(ctx);
  if (!status || !version) {
    const errors::Error err = status ? version.error() : status.error();
    observed.FailureKind = verbFailure(err, ph::kFailureUnknown);
    // The verb word is "status" for both: the observation failed as a whole.
    logVerb("status", observed.FailureKind, err);
    if (observed.FailureKind == ph::kFailureUnknown) observed.Truth = std::string(ph::kTruthUnreachable);
    return observed;
  }
  observed.Status = std::move(*status);
  observed.Version = std::move(*version);
  return observed;
}

std::string Provider::observe(const context::Context& ctx, std::optional<std::uint64_t> startedAt) {
  Observation observed = look(ctx);
  record(observed, startedAt);
  return observed.FailureKind;
}

producthub::AppSnapshot Provider::Refresh(const context::Context& ctx) {
  std::shared_ptr<RefreshSignal> other;
  std::shared_ptr<RefreshSignal> mine;
  std::uint64_t startedAt = 0;
  {
    std::lock_guard lock(mu_);
    if (st_.running) return project(desc_, st_);
    if (refreshDone_) {
      other = refreshDone_;
    } else {
      mine = refreshDone_ = std::make_shared<RefreshSignal>();
      startedAt = st_.gen;
    }
  }
  if (other) {
    other->wait(ctx);
    return Snapshot();
  }
  // Announced on every way out, so no waiter is left behind.
  struct Announce {
    Provider* self;
    std::shared_ptr<RefreshSignal> signal;
    ~Announce() {
      {
        std::lock_guard lock(self->mu_);
        if (self->refreshDone_ == signal) self->refreshDone_.reset();
      }
      signal->announce();
    }
  } announce{this, mine};

  const std::string kind = observe(ctx, startedAt);
  std::lock_guard lock(mu_);
  if (!st_.running && st_.gen == startedAt) {
    st_.failure = kind;
    st_.busyHolder.clear();
  }
  return project(desc_, st_);
}

producthub::AppSnapshot Provider::ensureObserved(const context::Context& ctx) {
  auto row = Snapshot();
  if (row.Truth == ph::kTruthUnknown && !row.Busy) return Refresh(ctx);
  return row;
}

}  // namespace verbappservice
