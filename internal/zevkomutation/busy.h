// The busy answers of the change lock.
#pragma once

#include <string>

#include "seam/errors/errors.h"

namespace zevkomutation {

// A change is already running, in this process or in another one.
inline const errors::Error ErrBusy = errors::New("zevko mutation is already running");

// ErrBusy with the app id that holds the lease, when known. An error made
// by NewBusyError answers errors::Is(err, ErrBusy) with true, and
// errors::As<BusyError>(err) gives the holder back.
struct BusyError {
  std::string Holder;  // empty when the holder is anonymous or unknown

  // The ErrBusy text, then ": held by " and the holder when there is one.
  std::string Error() const;
  // True when target is ErrBusy.
  bool Is(const errors::Error& target) const;
};

errors::Error NewBusyError(std::string holder);

}  // namespace zevkomutation
