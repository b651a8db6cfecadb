// The failure class of local self-update state that cannot be trusted or
// reached; the update service shows it apart from a failed check.
#pragma once

#include "seam/errors/errors.h"

namespace appupdate {

inline const errors::Error ErrUnsafeUpdateState = errors::New("appupdate: local update state is unsafe or unavailable");

}  // namespace appupdate
