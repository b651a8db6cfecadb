// quorvantide-testmachine-prompt <program> [args...]: the test machine's
// pkexec for a program run as a desktop account. It asks the prompt server
// (at $QUORVANTIDE_TESTMACHINE_PROMPT) to run the program as root with our
// standard streams, and then behaves as pkexec would have once it executed
// the program: it carries the program's name, holds no descriptor above 2
// of its caller's, and exits with the program's status (126: declined,
// 127: refused or lost).
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/askingaccount.h"
#include "platform/unixsocket.h"
#include "testmachineprompt/prompt_server.h"
#include "testmachineprompt/protocol.h"

namespace {

int Refuse(const char* why) {
  std::fprintf(stderr, "quorvantide-testmachine-prompt: %s\n", why);
  return testmachineprompt::kRefusedStatus;
}

// Every descriptor above 2 but keep: what the caller gave us (as a hand-over
// start's answer pipe) must close as an exec of pkexec's would close it.
void CloseAllBut(int keep) {
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Refuse("usage: quorvantide-testmachine-prompt <program> [args...]");
  const char* socket = std::getenv("QUORVANTIDE_TESTMACHINE_PROMPT");
  if (socket == nullptr || socket[0] != '/') return Refuse("QUORVANTIDE_TESTMACHINE_PROMPT names no socket");
  auto connection = platform::DialUnix(context::Context::Background(), socket);
  if (!connection) return Refuse("the prompt server cannot be reached");
  const int fd = connection->get();
  // Blocking from here: we do nothing but wait for the answers.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::vector<std::string> request(argv + 1, argv + argc);
  if (!testmachineprompt::SendRequest(fd, request, {0, 1, 2})) return Refuse("the request could not be sent");
  CloseAllBut(fd);

  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return testmachineprompt::kRefusedStatus;
    if (c != '\n') {
      if (line.size() == testmachineprompt::kMaxAnswerBytes) return Refuse("the prompt server answered nonsense");
      line += c;
      continue;
    }
    auto answer = testmachineprompt::ParseAnswer(line);
    line.clear();
    if (!answer) return Refuse("the prompt server answered nonsense");
    if (answer->kind == testmachineprompt::Answer::Kind::kEnded) return static_cast<int>(answer->value & 0xff);
    // The program runs: as pkexec's process would have become it by exec.
    const std::string name = std::filesystem::path(request[0]).filename().string().substr(0, 15);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    // The program reads its asker from the server's process that is the
    // caller's for the whole run: our caller, which waits for that read
    // from the process it handed over to, may go.
    if (const pid_t caller = ::getppid(); caller > 1) ::kill(caller, platform::kAskerReadSignal);
  }
}
