// Either end of a control pipe in a process of its own, for the tests that
// need a second process or a second account.
//
//   zevkoipc_peer listen PATH         listens; per connection prints
//                                     "bytes N" once the client has gone
//   zevkoipc_peer listen-orphan PATH  the same from a child, after the
//                                     process that listened has exited
//                                     (first prints "child PID")
//   zevkoipc_peer dial ENDPOINT       dials as the program does; prints
//                                     "ok" or "code N MESSAGE"
// "ready" follows the listen.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/syserror.h"
#include "platform/unixsocket.h"
#include "zevkoipc/zevkoipc.h"

namespace {

void say(const std::string& line) {
  std::string all = line + "\n";
  (void)!::write(1, all.data(), all.size());
}

int serve(const platform::UniqueFd& listener) {
  for (;;) {
    platform::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return 1;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    std::size_t total = 0;
    char buffer[4096];
    for (;;) {
      auto n = platform::ReadSome(ctx, conn.get(), buffer, sizeof buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
    cancel();
    say("bytes " + std::to_string(total));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "listen" || mode == "listen-orphan") {
    auto listener = platform::ListenUnix(argv[2]);
    if (!listener) {
      say("error " + listener.error().Message());
      return 1;
    }
    if (mode == "listen-orphan") {
      pid_t child = ::fork();
      if (child < 0) return 1;
      if (child > 0) return 0;
      say("child " + std::to_string(::getpid()));
    }
    say("ready");
    return serve(*listener);
  }
  if (mode == "dial") {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(2));
    auto fd = zevkoipc::DialContext(ctx, argv[2]);
    cancel();
    if (fd) {
      say("ok");
      return 0;
    }
    say("code " + std::to_string(platform::WindowsErrorCodeOf(fd.error()).value_or(-1)) + " " +
        fd.error().Message());
    return 0;
  }
  return 2;
}
