// What the runner asks of the verifier of an app's entry point: a proof
// that the file about to run is the app's own, and a pin that holds it
// until the verb's process exists (the entrypoint package). The verb
// executes the pin's held descriptor, since nothing here keeps the path
// from being pointed at another file.
#pragma once

#include <memory>

#include "entrypoint/entrypoint.h"

namespace verbapp {

using Target = entrypoint::Target;
using Pin = entrypoint::Pin;
using Verifier = entrypoint::Verifier;

// The program's verifier with a new, empty signature cache; New uses it
// when none is given.
std::shared_ptr<Verifier> NewProgramVerifier();

}  // namespace verbapp
