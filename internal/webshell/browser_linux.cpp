// Linux: the default browser through xdg-open (xdg-utils).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "webshell/browser.h"

extern char** environ;

namespace webshell {

Browser LinuxBrowser() {
  return Browser{[](const std::string& url) -> errors::Result<void> {
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    // In a process group of its own: the browser it starts outlives the
    // window, which ends only the children of its own group when it closes.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      return errors::Errorf("webshell: start xdg-open: %s", std::strerror(rc));
    }
    // xdg-open hands over to the browser and ends; reap it without making
    // the caller wait for it.
    try {
      std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Left as a zombie until the program ends; the address was handed on.
    }
    return errors::Ok();
  }};
}

}  // namespace webshell
