// Which of the six classes a failed exchange belongs to.
#include "nodeclient/detail.h"
#include "platform/syserror.h"

namespace nodeclient::detail {

namespace {

bool holdsCode(const errors::Error& err, int code) { return platform::HasWindowsErrorCode(err, code); }

bool holdsAny(const errors::Error& err, std::initializer_list<int> codes) {
  for (int code : codes) {
    if (holdsCode(err, code)) return true;
  }
  return false;
}

const errors::Error& classOf(const errors::Error& err) {
  // The exchange's own limit and the caller's deadline both end in the
  // context's deadline failure; a socket time-out is ERROR_TIMEOUT.
  if (errors::Is(err, context::DeadlineExceeded) || holdsCode(err, 1460)) return ErrTimeout;
  if (holdsAny(err, {1060, 2, 3})) return ErrSocketAbsent;
  if (holdsAny(err, {231, 109, 233, 232})) return ErrConnRefused;
  if (holdsCode(err, 5)) return ErrPermissionDenied;
  return ErrBadResponse;
}

}  // namespace

errors::Error classifyDialErr(const errors::Error& err) { return errors::Errorf("%w: %v", classOf(err), err); }

}  // namespace nodeclient::detail
