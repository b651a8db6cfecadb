// PowerShell as this machine answers it: in-process, for the scripts of
// this package only.
//
// There is no PowerShell here, so the Runner of the program hands every run
// of the system PowerShell to RunPowerShellNatively with the argument list
// PowerShell would get. It decodes the encoded command, recognises one of
// the verification scripts exactly (the two of this package and the
// updater's check of the program's own package) (with the argument count it takes)
// and performs the same checks natively, in the same order, with the same
// thrown texts (msipackage: osslsigncode and OpenSSL for the signature,
// libmsi for the properties). Like PowerShell it prints the marker and
// exits 0, or fails with exit code 1 and the thrown text; any other command
// fails the same way. An ended context ends the run with the context's
// error, as a killed child would. Trust is the system store unless a test
// names its own certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "msipackage/msipackage.h"
#include "seam/errors/errors.h"

namespace zevkoinstall {

// Where the signature checks find their trusted certificates.
using PackageTrust = msipackage::Trust;

// Whether program is the system PowerShell that the checks start.
bool IsSystemPowerShell(const std::string& program);

// The command text of an "-EncodedCommand" value; nullopt unless it is
// Base64 of whole UTF-16LE code units with every surrogate paired.
std::optional<std::string> decodePowerShellCommand(std::string_view encoded);

// Runs the command line args as the system PowerShell would; the output is
// what it prints on success. A failure carries ExitError.
errors::Result<std::string> RunPowerShellNatively(const context::Context& ctx, const std::vector<std::string>& args,
                                                  const PackageTrust& trust);

}  // namespace zevkoinstall
