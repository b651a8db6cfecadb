// The signature check of an entry point as the system PowerShell runs it,
// and this machine's native answer to exactly that command.
//
// The command is built as Windows would start it: the system
// powershell.exe with "-NoProfile", "-NonInteractive", "-Command" and the
// script, in the program's own environment without any PSModulePath (of
// any letter case) and with the path and publisher appended last, so they
// never enter the script's text. There is no PowerShell here: the check
// is answered in this process by AnswerAuthenticodeCheck, which acts only
// on that exact command, reads the two variables and proves the file's
// appended signature (msipackage::ReadExecutableSignature), printing the
// script's own texts. The PowerShell stand-in answers the same command
// when it is started as a program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "msipackage/msipackage.h"
#include "seam/errors/errors.h"

namespace entrypoint {

inline constexpr std::string_view kPathVariable = "QUORVANTIDE_VERBAPP_PATH";
inline constexpr std::string_view kPublisherVariable = "QUORVANTIDE_VERBAPP_PUBLISHER";

// The script, which reads its inputs from the two variables only.
const std::string& AuthenticodeScript();

struct AuthenticodeCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
};

// own without PSModulePath in any letter case (and without earlier
// entries of the two variables, which would shadow the appended ones for
// a reader that takes the first), then the path and the publisher.
std::vector<std::string> PowerShellEnvironment(const std::vector<std::string>& own, const std::filesystem::path& path,
                                               const std::string& publisher);

// The command for the system folder, the program's environment, the
// resolved entry point and the expected publisher.
AuthenticodeCommand BuildAuthenticodeCommand(const std::filesystem::path& systemFolder,
                                             const std::vector<std::string>& own, const std::filesystem::path& path,
                                             const std::string& publisher);

struct CheckAnswer {
  int exitCode = 1;
  std::string output;
};

// The answer to args in env, or nullopt when args are not exactly the
// check's. The file proven is the one open at heldFd; without one the file
// at the path variable is opened without following a link or blocking.
std::optional<CheckAnswer> AnswerAuthenticodeCheck(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env, std::optional<int> heldFd,
                                                   const msipackage::Trust& trust);

// The script's steps on the file at path (held at heldFd when given) for
// the expected publisher, as every signature script of the maker's
// executables takes them.
CheckAnswer AnswerSignatureCheck(const std::string& path, const std::string& publisher, std::optional<int> heldFd,
                                 const msipackage::Trust& trust);

// Runs the check for the file held at heldFd: ErrSystemDirectoryUnavailable,
// or "Authenticode check failed: %w: %s" (the run's error, its output
// trimmed) when the check fails or ctx ends.
errors::Result<void> CheckAuthenticode(const context::Context& ctx, const std::filesystem::path& path,
                                       const std::string& publisher, int heldFd, const msipackage::Trust& trust);

}  // namespace entrypoint
