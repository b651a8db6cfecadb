// What the production updater keeps of the environment it was started
// with. It runs as root at an unprivileged caller's request; pkexec clears
// the environment, but a start that keeps it (sudo -E, a wrapper) would
// otherwise let the caller move the machine's folders (and so the
// powershell.exe and msiexec.exe run as root), name a prompt or a program
// for the stand-ins it starts to run, or a socket or trust file to use.
// The test machine's updater keeps them: its tests move the machine on
// purpose.
#pragma once

#include <string_view>

namespace updaterflow {

// Whether an elevated updater drops the variable NAME: every variable of
// this program's own ("QUORVANTIDE_..."), the control socket's override and
// OpenSSL's trust-file overrides.
bool DroppedWhenElevated(std::string_view name);

// When the effective user is root, removes every such variable from this
// process's environment (so from every child's too) and sets PATH to the
// system's folders. Called first in main, before any thread exists.
void SealElevatedEnvironment();

}  // namespace updaterflow
