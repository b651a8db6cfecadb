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

// The outcomes of the start-up reconciliation (successstore.h).
inline const errors::Error ErrRestartRequired = errors::New("appupdate: Windows restart required");
inline const errors::Error ErrPreviousUpdateFailed = errors::New("appupdate: previous update failed");
inline const errors::Error ErrUpdateResultMissing = errors::New("appupdate: protected update result is missing");
inline const errors::Error ErrUpdateResultInvalid = errors::New("appupdate: protected update result is invalid");
// The updater's administrators-only state, or a record in it, cannot be
// trusted: the program's reader of result records and the updater's state
// store refuse with it.
inline const errors::Error errElevatedStateUnsafe = errors::New("appupdate: elevated update state folder is unsafe");

}  // namespace appupdate
