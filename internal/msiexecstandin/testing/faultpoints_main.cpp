// msiexec.exe with fault points, for tests only; as the test machine's
// build, it asks the prompt stand-in its tests name. Right after the step
// of a change (change.h) named by
//
//   QV_MSIEXEC_KILL_AT=<step>   the change raises SIGKILL on itself;
//   QV_MSIEXEC_PAUSE_AT=<step>  it writes its process id into the FIFO
//                               <QV_MSIEXEC_PAUSE_DIR>/reached and waits
//                               until the FIFO <...>/go, which it holds
//                               open for reading, is opened for writing and
//                               closed again.
//
// Both FIFOs block until the test opens their other end, so a test meets
// the change exactly at the step, without waiting on time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/testing/standin_seam.h"
#include "platform/process.h"
#include "platform/testing/machinevariables.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The FIFO "go" is held open for reading before "reached" is written, so
// the test can open it without blocking for as long as this process lives
// (and fails to, instead of hanging, once it has died).
void pause(const std::filesystem::path& dir) {
  int go = ::open((dir / "go").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0) ::_exit(121);
  int reached = ::open((dir / "reached").c_str(), O_WRONLY | O_CLOEXEC);
  if (reached < 0) ::_exit(120);
  std::string pid = std::to_string(::getpid()) + "\n";
  (void)!::write(reached, pid.data(), pid.size());
  ::close(reached);
  // A FIFO that no writer has opened yet reports nothing; the test's
  // writer closing it reports the hang-up.
  pollfd released{go, POLLIN, 0};
  while (::poll(&released, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(go);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  auto platform = msiexecstandin::testing::LinuxPlatformForTests(std::filesystem::read_symlink("/proc/self/exe", ec),
                                                                 platform::testing::PromptStandIn());
  auto reached = [kill = env("QV_MSIEXEC_KILL_AT"), pauseAt = env("QV_MSIEXEC_PAUSE_AT"),
                  dir = env("QV_MSIEXEC_PAUSE_DIR")](std::string_view step) {
    if (step == kill) ::raise(SIGKILL);
    if (step == pauseAt) pause(dir);
  };
  return platform::StatusForWindowsExitCode(msiexecstandin::testing::RunForTests(args, platform, reached));
}
