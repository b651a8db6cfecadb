#include "appuninstall/executor.h"

#include "appuninstall/saferemove.h"

namespace appuninstall {

errors::Result<std::vector<WindowsProduct>> Executor::Preflight(const context::Context& ctx, const Plan& plan) const {
  if (!Check) return errors::New("appuninstall: the removal checks are unavailable");
  if (plan.Request.Purge) {
    TRY(CheckPurgeAllowed(plan.PurgePaths, plan.Request.Protected));
    for (const auto& path : plan.PurgePaths) {
      if (auto ok = Check(path); !ok) return errors::Errorf("%w: %w", ErrRemoveFailed, ok.error());
    }
  }
  if (!plan.RemoveProducts) return std::vector<WindowsProduct>{};
  return windowsProductsToRemove(ctx, Products.get(), plan.Desc, plan.InstallFolder);
}

errors::Result<void> Executor::Run(const context::Context& ctx, const Plan& plan) const {
  if (!Remove) return errors::New("appuninstall: the elevated remover is unavailable");
  auto products = TRY(Preflight(ctx, plan));
  bool changed = false;
  // Before any change the cause keeps its sentinel (and the helper its exit
  // code); after one, only that the removal is partial is certain.
  auto stop = [&](const errors::Error& err) -> errors::Error {
    if (!changed) return err;
    return errors::Errorf("%w: %w: %v", ErrRemoveFailed, ErrPartialRemoval, err);
  };
  for (const auto& product : products) {
    if (auto ok = runMSIUninstall(ctx, Products.get(), {product}); !ok) return stop(ok.error());
    changed = true;
  }
  if (plan.Request.Purge) {
    if (auto ok = CheckPurgeAllowed(plan.PurgePaths, plan.Request.Protected); !ok) return stop(ok.error());
    for (const auto& path : plan.PurgePaths) {
      auto removed = Remove(path);
      // A path its checks refused was not touched; any other failure may
      // have deleted part of the tree.
      if (!removed && errors::Is(removed.error(), ErrUnsafePath)) {
        return stop(errors::Errorf("%w: %w", ErrRemoveFailed, removed.error()));
      }
      changed = true;
      if (!removed) return stop(errors::Errorf("%w: %w", ErrRemoveFailed, removed.error()));
    }
  }
  return errors::Ok();
}

errors::Result<Executor> NewHostExecutor() {
  auto installer = TRY(zevkouninstall::NewWindowsInstaller());
  return Executor{.Check = CheckRemovable, .Remove = SafeRemove, .Products = ProductsOf(installer)};
}

}  // namespace appuninstall
