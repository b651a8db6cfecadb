/*
 * Wraps a Provider in the interface the app hub calls. Arguments and returned rows pass through as
 * they are; the adapter adds no state, lock or error handling of its own, so calls from several
 * threads meet only the provider's own locking.
 */
#include "verbappservice/hub_provider.h"

#include <string>
#include <utility>

namespace verbappservice {
namespace {

class HubProviderAdapter final : public producthub::AppProvider {
 public:
  explicit HubProviderAdapter(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}
  producthub::AppSnapshot CheckForUpdates(const context::Context& ctx) override {
    return provider_->CheckForUpdates(ctx);
  }
  std::string ID() const override { return provider_->ID(); }
  producthub::AppSnapshot Install(const context::Context& ctx) override { return provider_->Install(ctx); }
  producthub::AppSnapshot Open(const context::Context& ctx) override { return provider_->Open(ctx); }
  producthub::AppSnapshot Refresh(const context::Context& ctx) override { return provider_->Refresh(ctx); }
  producthub::AppSnapshot Snapshot() const override { return provider_->Snapshot(); }
  producthub::AppSnapshot StartLatestCheck() override { return provider_->StartLatestCheck(); }
  producthub::AppSnapshot Uninstall(const context::Context& ctx, bool purge) override {
    return provider_->Uninstall(ctx, purge);
  }
  producthub::AppSnapshot Update(const context::Context& ctx) override { return provider_->Update(ctx); }

 private:
  // Shared ownership keeps the provider alive as long as the hub holds the adapter. It must not be
  // null, since the calls dereference it unchecked.
  const std::shared_ptr<Provider> provider_;
};

}  // namespace

std::shared_ptr<producthub::AppProvider> HubProvider(std::shared_ptr<Provider> provider) {
  return std::make_shared<HubProviderAdapter>(std::move(provider));
}

}  // namespace verbappservice
