// A scripted app provider for tests: keeps the row it gives (set by the
// test), answers every operation with it, records each call as
// "<id>.<Operation>" in the shared log, and runs an optional hook inside
// every operation but Snapshot, so a test can look at what holds while the
// provider works. Safe to call from many threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "producthub/app_provider.h"
#include "producthub/testing/fakes.h"

namespace producthub::testing {

class FakeAppProvider final : public AppProvider {
 public:
  FakeAppProvider(std::string id, std::shared_ptr<CallLog> log) : id_(std::move(id)), log_(std::move(log)) {
    row_ = AppSnapshot{.ProductID = id_, .Offered = true, .State = "uninstalled", .Operation = "idle"};
  }
  void Set(AppSnapshot row) {
    std::lock_guard lock(mu_);
    row_ = std::move(row);
  }
  void SetDuringCall(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_ = std::move(hook);
  }

  AppSnapshot CheckForUpdates(const context::Context& ctx) override { return call("CheckForUpdates", ctx); }
  std::string ID() const override { return id_; }
  AppSnapshot Install(const context::Context& ctx) override { return call("Install", ctx); }
  AppSnapshot Open(const context::Context& ctx) override { return call("Open", ctx); }
  AppSnapshot Refresh(const context::Context& ctx) override { return call("Refresh", ctx); }
  AppSnapshot Snapshot() const override {
    log_->Add(id_ + ".Snapshot");
    std::lock_guard lock(mu_);
    return row_;
  }
  AppSnapshot StartLatestCheck() override {
    return call("StartLatestCheck", context::Context::Background());
  }
  AppSnapshot Uninstall(const context::Context& ctx, bool purge) override {
    return call(purge ? "Uninstall purge" : "Uninstall keep", ctx);
  }
  AppSnapshot Update(const context::Context& ctx) override { return call("Update", ctx); }

 private:
  AppSnapshot call(const std::string& name, const context::Context& ctx) {
    // The hub's calls never end on their own: the provider sets its limits.
    log_->Add(id_ + "." + name + (ctx.Deadline() || ctx.Done() ? " bounded" : ""));
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = during_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    return row_;
  }

  const std::string id_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;  // guards row_ and during_
  AppSnapshot row_;
  std::function<void()> during_;
};

}  // namespace producthub::testing
