// The environment a program of ours runs with as root. Such a program runs
// at an unprivileged caller's request, and a start that keeps the caller's
// environment (sudo -E, a wrapper) would otherwise hand root whatever the
// caller named: a module or configuration that OpenSSL, gconv, GIO or any
// library loads (OPENSSL_CONF, GCONV_PATH, GIO_EXTRA_MODULES, ...), the
// folders of the machine (and so the programs under the System folder that
// run as root), a prompt or a program for the stand-ins to run, a socket or
// a trust file. So it keeps nothing of what it was given: it starts from an
// environment it chose, a fixed PATH, root's home and one locale, and keeps
// a variable of the caller's only where the program names it, with why.
//
//   int main(int argc, char** argv) {
//     platform::SealElevatedEnvironment();  // before anything is loaded or started
//     ...
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A variable a program keeps of its caller's environment, and why it may:
// the program itself checks its value before it acts on it.
struct KeptVariable {
  std::string_view name;
  std::string_view reason;
};

// The machine root: a program that runs on a machine moved under another
// root (tests) takes it as root only where nobody but root could have laid
// out the folders down to it, and refuses it otherwise (MachineRoot).
inline constexpr KeptVariable kMachineRootVariable[] = {
    {"QUORVANTIDE_MACHINE_ROOT", "taken as root only on a chain of folders nobody but root may change"},
};

// The environment a program starts with whose home is HOME: PATH the
// system's folders, HOME, LANG C.UTF-8, and of FROM ("NAME=value"
// entries, the first of a name counting) only the variables KEPT names.
std::vector<std::string> ChosenEnvironment(std::string_view home, std::span<const KeptVariable> kept,
                                           std::span<const std::string> from);

// The same of this process's environment.
std::vector<std::string> ChosenEnvironment(std::string_view home, std::span<const KeptVariable> kept);

// What a program run as root starts with: ChosenEnvironment of root's
// home (from the user database).
std::vector<std::string> ElevatedEnvironment(std::span<const KeptVariable> kept, std::span<const std::string> from);

// Sets the umask to 022 and, when the effective user is root, replaces this
// process's environment (so every child's) with ElevatedEnvironment of KEPT
// and this process's.
// Called first in main, before any thread exists and before anything is
// loaded or started; a value the program itself needs is read before.
void SealElevatedEnvironment(std::span<const KeptVariable> kept = {}, std::span<const KeptVariable> more = {});

}  // namespace platform
