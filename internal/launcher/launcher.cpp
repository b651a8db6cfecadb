/*
 * Builds the PowerShell request that opens the editor, hands it to a Runner, and checks the
 * extension of a program's path. OpenApplication refuses an empty path, then a missing Windows
 * folder, before it encodes the script and runs it. ExecRunner rebuilds the same script text to
 * recognise the request, so both sides depend on it byte for byte.
 */
#include "launcher/launcher.h"

#include "seam/crypto/encoding.h"
#include "zevkoinstall/verification.h"

namespace launcher {

namespace {

std::string Trimmed(std::string_view text) {
  const auto blank = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blank);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The Base64 alphabet has no quote, so the path cannot end the quoted literal early.
// OpenScriptPath searches for the start of the $path line, so that line and kPathLineStart must
// change together.
std::string windowsOpenApplicationScript(std::string_view application_path) {
  return "$ErrorActionPreference = 'Stop'\n"
         "$path = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
         seam::crypto::EncodeBase64(application_path) +
         "'))\n"
         "$shell = New-Object -ComObject WScript.Shell\n"
         "if ($shell.AppActivate('" +
         std::string(kEditorWindowTitle) +
         "')) { exit 0 }\n"
         "Start-Process -FilePath $path -WorkingDirectory (Split-Path -Parent $path)";
}

std::filesystem::path powerShellPath(std::string_view system_root) {
  return std::filesystem::path(system_root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

errors::Result<void> OpenApplication(const context::Context& ctx, const std::filesystem::path& application,
                                     Runner& runner, const Desktop& desktop) {
  if (application.empty()) return std::unexpected(ErrNoEditor);
  // A root made only of blanks trims to empty and so counts as missing, as does an unset
  // systemRoot function.
  std::string root = Trimmed(desktop.systemRoot ? desktop.systemRoot() : std::string());
  if (root.empty()) {
    return std::unexpected(
        errors::Errorf("launcher: open editor application: %w", errors::New("Windows application shell is unavailable")));
  }
  // OpenScriptPath accepts only these seven arguments in this order; any other list ends in exit
  // status 1.
  std::vector<std::string> args{"-NoLogo",  "-NoProfile",      "-NonInteractive",
                                "-WindowStyle", "Hidden", "-EncodedCommand",
                                zevkoinstall::encodePowerShellCommand(windowsOpenApplicationScript(application.string()))};
  if (auto ran = runner.Run(ctx, powerShellPath(root).string(), args); !ran) {
    return std::unexpected(errors::Errorf("launcher: open editor application: %w", ran.error()));
  }
  return errors::Ok();
}

errors::Result<std::filesystem::path> windowsPlatformRunningAppPath(const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(executable, ec);
  if (ec) return std::unexpected(errors::New(ec.message()));
  const std::string text = absolute.string();
  const auto slash = text.find_last_of("\\/");
  const auto dot = text.find_last_of('.');
  // A dot counts only after the last separator: in /opt/app.d/tool the last dot is at 8 and the
  // last slash at 10, so there is no extension.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!hasExtension || text.substr(dot) != ".exe") {
    return std::unexpected(errors::New("quorvantide: Windows executable does not have an exe extension"));
  }
  return absolute;
}

}  // namespace launcher
