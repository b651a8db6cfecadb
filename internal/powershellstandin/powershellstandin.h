// Our stand-in of the system PowerShell for a machine without PowerShell.
//
// It takes the command lines the program starts PowerShell with ("-NoLogo
// -NoProfile -NonInteractive -EncodedCommand <Base64 of UTF-16LE>") and
// knows exactly the scripts the program writes; any other command fails
// with exit code 1, as a script that throws does. For the elevated scripts:
// the wrapper ("Start-Process ... -Verb RunAs -Wait -PassThru") runs the
// PowerShell it names with the inner encoded command elevated (pkexec when
// not root, a direct run as root; a dismissed prompt is 1223) and exits
// with that run's exit code; the Zevko clean-up stops and unregisters the
// service "OstrevaleZevko" and removes the Zevko folder under the Program
// Files folder and the shortcut under the Start-menu folder the script
// names; the retained-account script deletes the registry value; the app
// removal's helper script runs the program it names in the helper mode,
// with the arguments it names, and exits with its exit code. Each does
// its work natively, with the host's path rules ("/" where the script joins
// with "\"). The package verification scripts are handed to
// zevkoinstall::RunPowerShellNatively with the system's trust store. The
// entry-point signature check ("-NoProfile -NonInteractive -Command" and
// its script) is answered by entrypoint::AnswerAuthenticodeCheck from the
// file its environment names, against the system's trust store.
// The installation check's signature script ("-NoProfile -NonInteractive
// -Command <script>") gets the same native answer for the file that
// QUORVANTIDE_SIGNATURE_PATH names and the signer "Ostrevale, LLC".
// The updater's exit wait ("-NoLogo -NoProfile -NonInteractive -Command" and
// its fixed script) is answered from the running processes: exit code 1
// while a process runs the installed program (its start program or the
// window program start-up replaces itself with, of any user), 0 when none
// does, 2 when the processes cannot be read.
// A script is recognised only when its text is exactly what the program
// builds for the values read from it, so no other text is ever acted on.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevatedenvironment.h"
#include "seam/errors/errors.h"

namespace powershellstandin {

// What the stand-in keeps of its caller's environment as root: the
// arguments of the signature scripts, which travel as variables as they do
// to PowerShell. Each only names the file whose signature is judged (or
// the publisher it is judged against), which the check opens and proves as
// it is; none moves a folder or names a program.
inline constexpr platform::KeptVariable kScriptArguments[] = {
    {"QUORVANTIDE_SIGNATURE_PATH", "the file the installation check's signature script judges"},
    {"QUORVANTIDE_VERBAPP_PATH", "the file the entry-point signature script judges"},
    {"QUORVANTIDE_VERBAPP_PUBLISHER", "the publisher the entry-point signature script judges against"},
};

struct Platform {
  std::function<bool()> elevated;
  // Runs program with args elevated; its Windows exit code (1223 for a
  // dismissed prompt).
  std::function<int(const std::filesystem::path& program, const std::vector<std::string>& args)> runElevated;
  // Runs program with args as this process runs, hidden; its Windows exit
  // code.
  std::function<int(const std::filesystem::path& program, const std::vector<std::string>& args)> runProgram;
  // Runs a command that is none of the elevated scripts; its output is
  // written, its exit code given.
  std::function<int(const std::vector<std::string>& args)> runOther;
  std::function<void(std::string_view text)> report;
  // The process's environment ("NAME=value") and its standard output.
  std::function<std::vector<std::string>()> environment;
  std::function<void(std::string_view text)> print;
  // Whether any process, of any user, runs the installed program.
  std::function<errors::Result<bool>()> installedProgramRunning;
};

// Whether a process's executable (as /proc/<pid>/exe reads, " (deleted)"
// after a file that was replaced) is the installed program under
// programFiles: "Ostrevale/Quorvantide/Quorvantide.exe", or the window
// program that start-up finds beside it, "Ostrevale/libexec/quorvantide-window".
bool IsInstalledProgram(std::string_view executable, const std::filesystem::path& programFiles);

// "RunAs" asks pkexec, which root is not asked.
Platform LinuxPlatform();

// Runs one command line (without the program name); the Windows exit code.
int Run(const std::vector<std::string>& args, const Platform& platform);

}  // namespace powershellstandin
