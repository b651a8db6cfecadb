// How our programs hand a script and its arguments to Windows PowerShell:
// one "-EncodedCommand" value, every argument Base64 of its UTF-8 bytes, so
// no path or name is ever parsed by PowerShell's command line or quoting.
//
//   auto encoded = powershellcommand::EncodeInvocation(script, {path, version});
//   run(powershell, {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded});
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace powershellcommand {

// The command text that binds args to an array and splats it into script:
// "$ProgressPreference = 'SilentlyContinue'", a line feed,
// "$__quorvantideArgs = @(" and each argument as
// "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('<Base64>'))"
// separated by ",", then ")", a line feed, script and " @__quorvantideArgs".
std::string InvocationText(std::string_view script, const std::vector<std::string>& args);

// Any command text as "-EncodedCommand" takes it: its UTF-16LE code units
// in standard padded Base64; a byte that starts no valid UTF-8 sequence
// becomes U+FFFD, as the system's own conversion does.
std::string EncodeCommand(std::string_view text);

// EncodeCommand(InvocationText(script, args)).
std::string EncodeInvocation(std::string_view script, const std::vector<std::string>& args);

}  // namespace powershellcommand
