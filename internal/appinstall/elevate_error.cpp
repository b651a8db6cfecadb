#include "appinstall/appinstall.h"
#include "escalate/escalate.h"

namespace appinstall {

errors::Error mapElevateError(const errors::Error& err) {
  if (errors::Is(err, escalate::ErrUserCanceled) || errors::Is(err, zevkoinstall::ErrUserCanceled)) {
    return ErrCanceled;
  }
  if (errors::Is(err, zevkoinstall::ErrReleaseChanged)) return errors::Errorf("%w: %v", ErrReleaseChanged, err);
  if (errors::Is(err, context::Canceled) || errors::Is(err, context::DeadlineExceeded)) return err;
  // "%v": a catalog failure inside the transaction is an install failure
  // here, not the catalog checker's sentinel.
  if (errors::Is(err, escalate::ErrAppNotInstallable)) return errors::Errorf("%w: %v", ErrNotInstallable, err);
  return errors::Errorf("%w: %v", ErrInstallFailed, err);
}

}  // namespace appinstall
