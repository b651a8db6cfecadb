// For tests of a test machine's releases: the version a test machine's
// build of the window module says it is, loaded in a child of its own (each
// load runs the module's initialisers; none may touch the test's process).
// The text in parentheses when it could not be loaded or asked.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace testmachinebuild {

inline std::string LoadedVersion(const std::filesystem::path& path) {
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said = "(not loaded)";
    if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      using Version = std::size_t (*)(char*, std::size_t);
      if (auto version = reinterpret_cast<Version>(::dlsym(module, "quorvantide_testmachine_version"))) {
        char text[128] = {};
        version(text, sizeof text);
        said = text;
      } else {
        said = "(no version function)";
      }
    } else {
      said = std::string("(not loaded: ") + ::dlerror() + ")";
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

}  // namespace testmachinebuild
