// The verified parent's way in for tests: a hook run at each step of
// openVerifiedParent (saferemove_internal.h names them), where a test
// changes the folders between the open and the proof, or the proof and the
// owner's judgement. The program's code has no hook.
//
//   appuninstall::testing::SetParentHook([&](appuninstall::internal::ParentStep step, const std::string& parent) {
//     if (step == appuninstall::internal::ParentStep::kOpened) fs::rename(parent, elsewhere);
//   });
#pragma once

#include "appuninstall/saferemove_internal.h"

namespace appuninstall::testing {

// Runs hook at each step from now on (nullptr: nothing); gives the previous
// one.
internal::ParentHook SetParentHook(internal::ParentHook hook);

}  // namespace appuninstall::testing
