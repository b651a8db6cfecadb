// The host's answer to the editor's open script, and the desktop table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "launcher/launcher.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/nativepowershell.h"

extern char** environ;

namespace launcher {

namespace {

constexpr std::string_view kPathLineStart = "$path = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";

// The editor's path when args are exactly what OpenApplication passes.
std::optional<std::string> OpenScriptPath(const std::vector<std::string>& args) {
  if (args.size() != 7 || args[0] != "-NoLogo" || args[1] != "-NoProfile" || args[2] != "-NonInteractive" ||
      args[3] != "-WindowStyle" || args[4] != "Hidden" || args[5] != "-EncodedCommand") {
    return std::nullopt;
  }
  auto script = zevkoinstall::decodePowerShellCommand(args[6]);
  if (!script) return std::nullopt;
  auto start = script->find(kPathLineStart);
  if (start == std::string::npos) return std::nullopt;
  start += kPathLineStart.size();
  auto end = script->find('\'', start);
  if (end == std::string::npos) return std::nullopt;
  auto path = seam::crypto::DecodeBase64(std::string_view(*script).substr(start, end - start));
  // Only the script this package writes, for this path, is answered.
  if (!path || windowsOpenApplicationScript(*path) != *script) return std::nullopt;
  return *path;
}

bool ActivateWithWmctrl(std::string_view title) {
  // wmctrl -F matches the title exactly; without wmctrl no window is found
  // and the editor is started.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string wmctrl = std::string(dir) + "/wmctrl";
    if (::access(wmctrl.c_str(), X_OK) != 0) continue;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    auto run = platform::RunProcess(ctx, wmctrl, {"-F", "-a", std::string(title)}, {});
    cancel();
    return run && run->signal == 0 && run->exitCode == 0;
  }
  return false;
}

errors::Result<void> SpawnDetached(const std::filesystem::path& program, const std::filesystem::path& folder) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
  // A session of its own: the caller's time limit and our exit never end it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errors::Errorf("start %s: %s", path, std::strerror(rc)));
  // Reaped when it ends, so that no zombie stays behind while we run; the
  // caller does not wait, so its limit never ends the editor.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return errors::Ok();
}

}  // namespace

Desktop LinuxDesktop() {
  return Desktop{
      .activate = ActivateWithWmctrl,
      .startDetached = SpawnDetached,
      .systemRoot = []() -> std::string {
        if (const char* root = std::getenv("SystemRoot"); root && *root) return root;
        // Where our stand-ins of the Windows programs live.
        auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
        return system ? system->string() : std::string();
      },
  };
}

errors::Result<void> ExecRunner::Run(const context::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  if (auto ended = ctx.Err(); !ended) return ended;
  std::string root = desktop_.systemRoot ? desktop_.systemRoot() : std::string();
  if (!root.empty() && program == powerShellPath(root).string()) {
    auto path = OpenScriptPath(args);
    if (!path) return std::unexpected(errors::New("exit status 1"));
    if (desktop_.activate && desktop_.activate(kEditorWindowTitle)) return errors::Ok();
    std::filesystem::path app(*path);
    if (!desktop_.startDetached) return std::unexpected(errors::New("exit status 1"));
    if (auto started = desktop_.startDetached(app, app.parent_path()); !started) {
      // PowerShell's Start-Process throws and the script ends with 1.
      return std::unexpected(errors::Errorf("exit status 1: %v", started.error()));
    }
    return errors::Ok();
  }
  auto run = platform::RunProcess(ctx, program, args, {.outputLimit = 0});
  if (!run) return std::unexpected(run.error());
  if (run->signal != 0) return std::unexpected(errors::Errorf("signal: killed by signal %d", run->signal));
  if (run->exitCode != 0) return std::unexpected(errors::Errorf("exit status %d", run->exitCode));
  return errors::Ok();
}

}  // namespace launcher
