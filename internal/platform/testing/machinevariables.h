// What a test machine's build of a root program keeps of its caller's
// environment: the machine its tests laid out and the stand-ins they name
// for it. Such a build is never installed; the programs that are keep only
// what their own main names.
//
//   platform::SealElevatedEnvironment(platform::testing::kMachineVariables);
#pragma once

#include <cstdlib>
#include <filesystem>

#include "platform/elevatedenvironment.h"

namespace platform::testing {

// Names the machine's stand-in of the elevation prompt. Only a test
// machine's build (a stand-in's or the window's) reads it, through
// PromptStandIn, and hands it to the program as its prompt; the installed
// programs ask pkexec whatever their environment says.
inline constexpr const char* kPromptVariable = "QUORVANTIDE_PKEXEC";

// The stand-in kPromptVariable names, or empty when it names none (an
// empty or relative value names none).
inline std::filesystem::path PromptStandIn() {
  const char* named = std::getenv(kPromptVariable);
  return named != nullptr && named[0] == '/' ? std::filesystem::path(named) : std::filesystem::path();
}

inline constexpr KeptVariable kMachineVariables[] = {
    {"QUORVANTIDE_MACHINE_ROOT", "taken as root only on a chain of folders nobody but root may change"},
    {"QUORVANTIDE_PKEXEC", "the machine's stand-in of the elevation prompt, which its tests installed"},
    {"QUORVANTIDE_TESTMACHINE_PROMPT", "the socket of that stand-in, which serves only its own account"},
    {"QUORVANTIDE_TESTMACHINE_SETTINGS", "handed on to the program started again as the desktop user"},
    {"QUORVANTIDE_TESTMACHINE_CONSOLE", "handed on to the program started again as the desktop user"},
    {"QUORVANTIDE_TESTMACHINE_PICTURE", "handed on to the program started again as the desktop user"},
    {"QUORVANTIDE_TESTMACHINE_ELEMENTS", "handed on to the program started again as the desktop user"},
    {"QUORVANTIDE_TESTMACHINE_SELECT", "handed on to the program started again as the desktop user"},
    {"QUORVANTIDE_TESTMACHINE_RELEASES", "handed on to the program started again as the desktop user"},
    {"SSL_CERT_FILE", "the trust store holding the authority the machine's tests sign with"},
    {"QV_MSIEXEC_KILL_AT", "the step the tests' msiexec with fault points dies at"},
    {"QV_MSIEXEC_PAUSE_AT", "the step the tests' msiexec with fault points waits at"},
    {"QV_MSIEXEC_PAUSE_DIR", "where that msiexec tells its pause and waits to go on"},
};

}  // namespace platform::testing
