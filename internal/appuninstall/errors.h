// The sentinels of app removal, compared by identity along the chain of
// causes; their texts are the messages.
#pragma once

#include "escalate/escalate.h"
#include "seam/errors/errors.h"

namespace appuninstall {

// The app id names no removable verbs-v1 app, or the descriptor differs
// from the compiled one.
inline const errors::Error ErrNotRemovable = errors::New("appuninstall: app is not removable");
// The user declined an elevation prompt or canceled Windows Installer.
inline const errors::Error ErrCanceled = errors::New("appuninstall: administrator authorization was canceled");
// A purge refused to protect a location, or protected locations missing or
// malformed. The same error value as escalate's, so that a test for either
// matches both (a reference: bound at constant initialisation, so no order
// of start-up can see it empty).
inline const errors::Error& ErrPurgeProtected = escalate::ErrAppPurgeProtected;
// A path to be removed failed its resolution or ownership check.
inline const errors::Error ErrUnsafePath = errors::New("appuninstall: removal path failed its resolved-path check");
// Windows Installer or a removal step failed.
inline const errors::Error ErrRemoveFailed = errors::New("appuninstall: package removal failed");
// A step failed after an earlier one had changed the machine.
inline const errors::Error ErrPartialRemoval =
    errors::New("appuninstall: the removal stopped after part of the app was removed");
// Verification found a product or a path that should be gone.
inline const errors::Error ErrStillPresent = errors::New("appuninstall: the app is still present after removal");
// A path of the wrong form (not absolute and clean, a volume root), or a
// purge path not rooted at ProgramData.
inline const errors::Error errPath = errors::New("appuninstall: removal path is not absolute and clean");

}  // namespace appuninstall
