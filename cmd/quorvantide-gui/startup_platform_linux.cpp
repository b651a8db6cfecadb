#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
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

// The window, the services and the libraries they need live in a program
// of their own beside this one; start-up replaces itself with it, so the
// process, its id and its exit status stay the same.
errors::Result<void> ExecWindowProgram(const std::vector<std::string>& args) {
  auto dir = OwnFolder();
  if (!dir) return errors::Errorf("quorvantide: start window: %v", dir.error());
  std::filesystem::path window = dir->parent_path() / kWindowProgramRelativePath;
  // After the exec our own executable is the window program; the self-update
  // must judge the file the user started.
  if (auto exe = ResolveExecutable()) ::setenv("QUORVANTIDE_STARTED_EXECUTABLE", exe->c_str(), 1);
  std::vector<std::string> argv_text = {window.string(),
                                        std::string(kAppIDOption) + PendingApplicationID(), "--"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(window.c_str(), argv.data());
  return errors::Errorf("quorvantide: start window %s: %s", window.string(), std::strerror(errno));
}

}  // namespace

StartupPlatform LinuxStartupPlatform() {
  StartupPlatform p;
  p.setAppUserModelID = SetDesktopApplicationID;
  p.resolveExecutablePath = ResolveExecutable;
  p.runWindow = ExecWindowProgram;
  p.writeStdout = [](std::string_view text) { (void)platform::WriteAll(STDOUT_FILENO, text); };
  return p;
}

}  // namespace gui
