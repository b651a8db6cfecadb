// The removal service: every request checked against the compiled
// descriptor before the remover is asked.
#include "appuninstall/removal.h"
#include "appuninstall/saferemove.h"
#include "escalate/escalate.h"

namespace appuninstall {

// Decides whether an app may be removed, then has callbacks held in Service do the work. Preflight
// and UninstallApp both go through check, which yields the compiled descriptor instead of the
// caller's copy; UninstallApp hands that to HelperArgs, Remove and Verify in turn. A failed Remove
// ends the run before Verify, and mapRemoveError sorts its error.
errors::Result<appdescriptor::Descriptor> Service::check(const context::Context& ctx,
                                                         const appdescriptor::Descriptor& desc,
                                                         const Request& request) const {
  auto compiled = escalate::InstallableApp(desc.AppID, AllowBlocked);
  if (!compiled) return errors::Errorf("%w: %v", ErrNotRemovable, compiled.error());
  if (!(*compiled == desc)) return errors::Errorf("%w: %q differs from the compiled descriptor", ErrNotRemovable, desc.AppID);
  // The arguments are dropped here; the call is made for its refusals, so that Preflight reports
  // them too.
  TRY(HelperArgs(*compiled, request));
  if (request.Purge) {
    // An unset callback falls back to the namespace function, qualified because the member hides
    // its name.
    auto paths = PurgePaths ? PurgePaths(*compiled) : appuninstall::PurgePaths(*compiled);
    if (!paths) return errors::Errorf("%w: %v", ErrRemoveFailed, paths.error());
    TRY(CheckPurgeAllowed(*paths, request.Protected));
  }
  if (!Precheck) return errors::New("appuninstall: the removal checks are unavailable");
  TRY(Precheck(ctx, *compiled, request));
  return *compiled;
}

errors::Result<void> Service::Preflight(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                        const Request& request) const {
  TRY(check(ctx, desc, request));
  return errors::Ok();
}

errors::Result<void> Service::UninstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                           const Request& request) const {
  if (!Remove || !Verify) return errors::New("appuninstall: remover dependencies are incomplete");
  auto compiled = TRY(check(ctx, desc, request));
  auto helperArgs = TRY(HelperArgs(compiled, request));
  if (auto removed = Remove(ctx, compiled, request, helperArgs); !removed) return mapRemoveError(removed.error());
  auto verified = Verify(ctx, compiled, request);
  if (verified) return errors::Ok();
  // A verification that fails for another reason, such as an unreadable folder, also counts as
  // still present: without proof of absence the removal is not reported as done.
  if (errors::Is(verified.error(), ErrStillPresent)) return verified.error();
  return errors::Errorf("%w: %v", ErrStillPresent, verified.error());
}

Service ServiceWithoutRemover(errors::Error cause, PrecheckFunc precheck) {
  // Remove and Verify must both be set, or UninstallApp stops at its dependency check and the
  // cause is lost.
  return Service{
      .Remove = [cause](const context::Context&, const appdescriptor::Descriptor&, const Request&,
                        const std::vector<std::string>&) -> errors::Result<void> { return cause; },
      .Verify = [cause](const context::Context&, const appdescriptor::Descriptor&,
                        const Request&) -> errors::Result<void> { return cause; },
      .PurgePaths = {},
      .Precheck = std::move(precheck),
      .AllowBlocked = false,
  };
}

errors::Error mapRemoveError(const errors::Error& err) {
  // Tested first, so both kinds of cancellation end as ErrCanceled. An error that is already
  // ErrCanceled is wrapped again and shows its text twice.
  if (errors::Is(err, ErrCanceled) || errors::Is(err, escalate::ErrUserCanceled)) {
    return errors::Errorf("%w: %v", ErrCanceled, err);
  }
  if (errors::Is(err, ErrPurgeProtected) || errors::Is(err, ErrRemoveFailed) || errors::Is(err, context::Canceled) ||
      errors::Is(err, context::DeadlineExceeded)) {
    return err;
  }
  return errors::Errorf("%w: %v", ErrRemoveFailed, err);
}

}  // namespace appuninstall
