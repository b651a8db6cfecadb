#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "privileged_modes.h"
#include "startup.h"
#include "window_module.h"

namespace gui {

namespace {

// The application identity on a Linux desktop is the program name that
// GLib hands to the window system (the desktop application id). It only
// matters once a window can exist, and start-up links no GLib so that the
// command-line modes start as fast as a static program: the identity is
// kept here and handed to the window program, which gives it to GLib
// (g_set_prgname) before GTK starts.
std::string& PendingApplicationID() {
  static std::string id;
  return id;
}

errors::Result<void> SetDesktopApplicationID(std::string_view id) {
  if (id.empty() || id.find('\0') != std::string_view::npos) {
    return errors::New("invalid application identity");
  }
  PendingApplicationID() = std::string(id);
  return errors::Ok();
}

errors::Result<std::string> ResolveExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return errors::Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Where the window program lies: beside our own executable. Without /proc
// our own path cannot be resolved, yet the window must still open, so the
// file the kernel was asked to run (AT_EXECFN, relative to the working
// folder, which start-up has not changed) stands in for it, with its links
// resolved as /proc/self/exe would resolve them.
errors::Result<std::filesystem::path> OwnFolder() {
  if (auto exe = ResolveExecutable()) return std::filesystem::path(*exe).parent_path();
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return errors::New("the program's own path is unknown");
  char resolved[PATH_MAX];
  if (realpath(started, resolved) == nullptr) {
    return errors::Errorf("resolve %s: %s", started, std::strerror(errno));
  }
  return std::filesystem::path(resolved).parent_path();
}

// Replaces the process with the program at relative beside our own folder,
// so the process, its id and its exit status stay the same. After the exec
// our own executable is that program; the self-update and the app-removal
// helper must judge the file the user started, so it is named for them
// (and any value the caller set is replaced).
errors::Result<void> ExecBeside(std::string_view relative, std::vector<std::string> args, std::string_view what) {
  auto dir = OwnFolder();
  if (!dir) return errors::Errorf("quorvantide: start %s: %v", what, dir.error());
  std::filesystem::path program = dir->parent_path() / relative;
  if (auto exe = ResolveExecutable()) {
    ::setenv("QUORVANTIDE_STARTED_EXECUTABLE", exe->c_str(), 1);
  } else {
    ::unsetenv("QUORVANTIDE_STARTED_EXECUTABLE");
  }
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return errors::Errorf("quorvantide: start %s %s: %s", what, program.string(), std::strerror(errno));
}

// The window, the services and the libraries they need live in a program
// of their own beside this one.
errors::Result<void> ExecWindowProgram(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(kAppIDOption) + PendingApplicationID(), "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ExecBeside(kWindowProgramRelativePath, std::move(argv), "window");
}

errors::Result<void> ExecAppModesProgram(const std::vector<std::string>& args) {
  return ExecBeside(kAppModesProgramRelativePath, args, "app modes");
}

}  // namespace

StartupPlatform LinuxStartupPlatform() {
  StartupPlatform p;
  p.setAppUserModelID = SetDesktopApplicationID;
  p.resolveExecutablePath = ResolveExecutable;
  p.runWindow = ExecWindowProgram;
  p.runAppModes = ExecAppModesProgram;
  p.writeStdout = [](std::string_view text) { (void)platform::WriteAll(STDOUT_FILENO, text); };
  return p;
}

}  // namespace gui
