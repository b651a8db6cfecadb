/*
 * Puts the real verb runner and the real app install service behind the provider's abstract
 * interfaces. Each adapter takes its service by value and forwards calls with arguments and
 * results unchanged, so errors reach the provider with their chains intact. The two factory
 * functions return only the interface type, which keeps the adapter classes private to this unit.
 */
#include "verbappservice/collaborators.h"

#include <utility>

namespace verbappservice {
namespace {

class VerbRunnerAdapter final : public Runner {
 public:
  explicit VerbRunnerAdapter(verbapp::Runner runner) : runner_(std::move(runner)) {}
  std::filesystem::path EntryPoint() const override { return runner_.EntryPoint(); }
  errors::Result<verbapp::Status> Status(const context::Context& ctx) const override { return runner_.Status(ctx); }
  errors::Result<std::string> Version(const context::Context& ctx) const override { return runner_.Version(ctx); }
  errors::Result<void> Start(const context::Context& ctx) const override { return runner_.Start(ctx); }
  errors::Result<void> UpdatePreflight(const context::Context& ctx, std::string_view version) const override {
    return runner_.UpdatePreflight(ctx, version);
  }
  errors::Result<void> Uninstall(const context::Context& ctx, bool purge) const override {
    return runner_.Uninstall(ctx, purge);
  }

 private:
  // Const, as the interface's methods are: overlapping calls through one shared Runner go to this
  // same object, and the adapter adds no locking of its own.
  const verbapp::Runner runner_;
};

class ServiceInstaller final : public Installer {
 public:
  explicit ServiceInstaller(appinstall::Service service) : service_(std::move(service)) {}
  errors::Result<appinstall::Result> InstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                                const std::string& channel,
                                                const appinstall::Release& release) const override {
    return service_.InstallApp(ctx, desc, channel, release);
  }

 private:
  const appinstall::Service service_;
};

}  // namespace

// Takes the runner by value and moves it twice, into the constructor and then into the member, so
// a caller that passes a temporary makes no copy here.
std::shared_ptr<Runner> VerbRunner(verbapp::Runner runner) {
  return std::make_shared<VerbRunnerAdapter>(std::move(runner));
}

std::shared_ptr<Installer> InstallerOf(appinstall::Service service) {
  return std::make_shared<ServiceInstaller>(std::move(service));
}

}  // namespace verbappservice
