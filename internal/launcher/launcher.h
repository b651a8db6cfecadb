// Opens the installed Zevko editor: brings its window to the front when it
// runs, otherwise starts it with its own folder as working folder, as a
// program of its own that outlives ours and the caller's time limit.
//
// The request is the system Windows PowerShell with a fixed script whose
// only input, the editor's path, travels as Base64, so no quoting of the
// path is ever needed. There is no PowerShell here: ExecRunner recognises
// exactly that command line and does the same natively through its
// Desktop table (a window activated by its title, a detached start). Any
// other program is run and waited for. Stateless; calls may overlap.
//
//   launcher::ExecRunner runner;
//   auto opened = launcher::OpenApplication(ctx, "/opt/Ostrevale/Zevko/Zevko.exe", runner);
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace launcher {

inline const errors::Error ErrNoEditor = errors::New("launcher: editor path is empty");
inline constexpr std::string_view kEditorWindowTitle = "Zevko Editor";

class Runner {
 public:
  virtual ~Runner() = default;
  virtual errors::Result<void> Run(const context::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args) = 0;
};

// What the native answer of the open script needs of the desktop.
struct Desktop {
  // Brings a window of exactly this title to the front; false when none.
  std::function<bool(std::string_view title)> activate;
  // Starts program detached (own session, standard handles on the null
  // device) in folder; does not wait.
  std::function<errors::Result<void>(const std::filesystem::path& program, const std::filesystem::path& folder)>
      startDetached;
  // The Windows folder (SystemRoot); empty when unknown.
  std::function<std::string()> systemRoot;
};

// The host's: wmctrl for the window when it is installed, posix_spawn for
// the start, SystemRoot or else the system-programs folder.
Desktop LinuxDesktop();

// Starts programs; the system PowerShell's open script is answered natively.
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(Desktop desktop = LinuxDesktop()) : desktop_(std::move(desktop)) {}
  errors::Result<void> Run(const context::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args) override;

 private:
  Desktop desktop_;
};

// The five-line script that activates the editor's window or starts it.
std::string windowsOpenApplicationScript(std::string_view application_path);

// The PowerShell program under system_root.
std::filesystem::path powerShellPath(std::string_view system_root);

// Runs PowerShell with the encoded open script through runner.
errors::Result<void> OpenApplication(const context::Context& ctx, const std::filesystem::path& application,
                                     Runner& runner, const Desktop& desktop = LinuxDesktop());

// The Windows rule for the running program's path: absolute, and its
// extension (after the last "." of the last component) exactly ".exe".
errors::Result<std::filesystem::path> windowsPlatformRunningAppPath(const std::filesystem::path& executable);

}  // namespace launcher
