// The failures of the self-update that cross its parts and both programs.
// Callers wrap them behind a message of their own and recognise them by
// identity, never by text.
#pragma once

#include "seam/errors/errors.h"

namespace appupdate {

// A local record, folder or cache of the self-update could not be read,
// written or trusted.
inline const errors::Error ErrUnsafeUpdateState = errors::New("appupdate: local update state is unsafe or unavailable");
// A package failed its digest or signature check.
inline const errors::Error ErrArtifactUntrusted = errors::New("appupdate: downloaded artifact is not trusted");

// The updater's machine-wide state folder (or a record in it) can be
// changed by somebody who is not an administrator.
inline const errors::Error errElevatedStateUnsafe = errors::New("appupdate: elevated update state folder is unsafe");

}  // namespace appupdate
