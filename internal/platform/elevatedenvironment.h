// What a program that runs as root at an unprivileged caller's request
// keeps of the environment it was started with. pkexec clears the
// environment, but a start that keeps it (sudo -E, a wrapper) would
// otherwise let the caller move the machine's folders (and so the
// programs under the System folder that run as root), name a prompt or a
// program for the stand-ins such a process starts to run, or a socket or
// trust file to use. The test machine's builds of these programs keep the
// variables: their tests move the machine on purpose.
//
//   int main(int argc, char** argv) {
//     platform::SealElevatedEnvironment();  // before any folder is read
//     ...
//   }
#pragma once

#include <string_view>

namespace platform {

// Whether an elevated process drops the variable NAME: every variable of
// this program's own ("QUORVANTIDE_..."), the control socket's override and
// OpenSSL's trust-file overrides.
bool DroppedWhenElevated(std::string_view name);

// When the effective user is root, removes every such variable from this
// process's environment (so from every child's too) and sets PATH to the
// system's folders. Called first in main, before any thread exists; a
// value the program itself needs is read before.
void SealElevatedEnvironment();

}  // namespace platform
