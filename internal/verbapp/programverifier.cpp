/*
 * Supplies the verifier that New uses when Options.Verifier is null.
 */
#include "verbapp/verifier.h"

namespace verbapp {

std::shared_ptr<Verifier> NewProgramVerifier() { return entrypoint::NewWindowsVerifier(); }

}  // namespace verbapp
