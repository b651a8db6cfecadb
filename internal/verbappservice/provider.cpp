/*
 * Builds a provider and keeps its state, taking the mutex for short steps that change or copy it.
 * An operation calls beginOperation, does its work, then calls finishOperation and endOperation in
 * that order. Beginning and ending both raise the generation, which is how record tells that an
 * observation has gone stale.
 */
#include "verbappservice/provider.h"

#include <system_error>
#include <utility>

#include "logging/logging.h"

namespace verbappservice {

namespace {

bool regularFileAt(const std::filesystem::path& path) {
  // The error_code form reports a path that cannot be examined as false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

errors::Result<std::shared_ptr<Provider>> New(Config cfg) {
  const std::string id = cfg.Descriptor.AppID;
  auto compiled = appdescriptor::Lookup(id);
  // Compares the whole descriptor and not just the id, so a copy with one altered field is
  // refused.
  if (!compiled || *compiled != cfg.Descriptor || compiled->LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return std::unexpected(errors::Errorf("%w: %q", ErrNotOffered, id));
  }
  if (compiled->Blocked && !cfg.AllowBlocked) return std::unexpected(errors::Errorf("%w: %q", ErrBlocked, id));
  if (!cfg.Runner || !cfg.Installer || !cfg.Remover || !cfg.NewPreviewer || !cfg.Lock) {
    return std::unexpected(ErrIncomplete);
  }
  if (cfg.Channel.empty()) cfg.Channel = "production";
  if (!cfg.Installed) cfg.Installed = regularFileAt;
  if (!cfg.Clock) cfg.Clock = context::SystemClock();
  if (!cfg.Log) cfg.Log = [](std::string_view line) { logging::Println(line); };
  if (!cfg.Threads) cfg.Threads = context::SystemThreads();
  return std::make_shared<Provider>(Provider::Key{}, std::move(cfg), std::move(*compiled));
}

Provider::Provider(Key, Config cfg, appdescriptor::Descriptor desc) : cfg_(std::move(cfg)), desc_(std::move(desc)) {}

producthub::AppSnapshot Provider::Snapshot() const {
  std::lock_guard lock(mu_);
  return project(desc_, st_);
}

// The caller must hold the mutex. Every observed field is replaced, so an observation without a
// status also clears the old extras; the failure is left alone.
void Provider::store(const Observation& observed) {
  st_.checkedAt = observed.At;
  st_.truth = observed.Truth;
  st_.installation = observed.Installation;
  st_.version = observed.Version;
  st_.statusRead = observed.Status.has_value();
  st_.extras = observed.Status ? desc_.FilterStatusExtras(observed.Status->Extras)
                               : std::map<std::string, std::string>{};
}

void Provider::record(const Observation& observed, std::optional<std::uint64_t> startedAt) {
  std::lock_guard lock(mu_);
  // Both tests are needed: an observation begun during an operation carries the current generation
  // and is stopped only by the running flag.
  if (startedAt && (st_.running || st_.gen != *startedAt)) return;
  store(observed);
}

producthub::AppSnapshot Provider::setFailure(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (!st_.running) {
    st_.failure = std::string(kind);
    st_.busyHolder.clear();
  }
  return project(desc_, st_);
}

producthub::AppSnapshot Provider::finishOperation(const context::Context& ctx, std::string_view kind) {
  // Observes before locking, so Snapshot need not wait for the app to answer.
  Observation observed = look(ctx);
  State finished;
  {
    std::lock_guard lock(mu_);
    store(observed);
    st_.failure = kind.empty() ? observed.FailureKind : std::string(kind);
    st_.busyHolder.clear();
    finished = st_;
  }
  // Only the copy becomes idle; the provider stays busy until endOperation.
  finished.running = false;
  finished.operation = std::string(producthub::kOperationIdle);
  return project(desc_, finished);
}

std::uint64_t Provider::beginOperation(std::string_view operation) {
  std::lock_guard lock(mu_);
  st_.running = true;
  st_.operation = std::string(operation);
  st_.failure.clear();
  st_.busyHolder.clear();
  return ++st_.gen;
}

void Provider::endOperation() {
  std::lock_guard lock(mu_);
  st_.running = false;
  st_.operation = std::string(producthub::kOperationIdle);
  // Without this second step, an observation begun during the operation would be accepted once it
  // had ended.
  ++st_.gen;
}

bool Provider::isRunning() const {
  std::lock_guard lock(mu_);
  return st_.running;
}

std::uint64_t Provider::generation() const {
  std::lock_guard lock(mu_);
  return st_.gen;
}

}  // namespace verbappservice
