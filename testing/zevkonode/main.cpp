// zevkonode: the stand-in Zevko service program (see node.h).
//
//   zevkonode [--socket PATH] [--script FILE] [--log FILE] [--backlog N] [--register [--account NAME]]
//
// PATH, FILE and the log may also come from CONTROL_READ_SOCKET_PATH,
// ZEVKONODE_SCRIPT and ZEVKONODE_LOG; without a PATH it listens where the
// control endpoint's pipe lies. With --register it records itself in
// the service table as "OstrevaleZevko", running as NAME (default: its own
// user) with its process id, and as stopped when it ends. It prints "ready"
// once it listens and exits 0 on SIGTERM or SIGINT, removing its socket.
// SIGUSR1 makes it stop accepting connections (they queue until the
// backlog is full, as a pipe whose instances are all busy) and SIGUSR2
// makes it accept again.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/services.h"
#include "platform/unixsocket.h"
#include "zevkoipc/zevkoipc.h"
#include "zevkonode/node.h"

namespace {

int stop_pipe[2] = {-1, -1};

// The handler only tells the main loop what came: 't' stop, 'p' pause
// accepting, 'r' resume.
void onSignal(int signal) {
  char c = signal == SIGUSR1 ? 'p' : signal == SIGUSR2 ? 'r' : 't';
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &c, 1);
}

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ownAccount() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

int usage() {
  std::fprintf(stderr,
               "usage: zevkonode [--socket PATH] [--script FILE] [--log FILE] [--backlog N] [--register [--account NAME]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = fromEnv("CONTROL_READ_SOCKET_PATH");
  std::string script = fromEnv("ZEVKONODE_SCRIPT");
  std::string log = fromEnv("ZEVKONODE_LOG");
  std::string account;
  bool do_register = false;
  int backlog = 64;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--socket") socket_path = value();
    else if (arg == "--script") script = value();
    else if (arg == "--log") log = value();
    else if (arg == "--account") account = value();
    else if (arg == "--backlog") backlog = std::atoi(value().c_str());
    else if (arg == "--register") do_register = true;
    else return usage();
  }
  if (socket_path.empty()) {
    auto path = zevkoipc::SocketPath(zevkoipc::Endpoint("control-read.sock"));
    if (!path) {
      std::fprintf(stderr, "zevkonode: %s\n", path.error().Message().c_str());
      return 1;
    }
    socket_path = path->string();
  }
  if (account.empty()) account = ownAccount();

  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGUSR1, &action, nullptr);
  ::sigaction(SIGUSR2, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A socket file left by an earlier run is replaced, as a service does at
  // start; anything else at the path is left alone and the bind fails.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(socket_path).parent_path(), ignored);
  auto listener = platform::ListenUnix(socket_path, backlog);
  if (!listener) {
    std::fprintf(stderr, "zevkonode: %s\n", listener.error().Message().c_str());
    return 1;
  }
  if (do_register) {
    auto registered = platform::RegisterService(
        {std::string(platform::kZevkoServiceName), account, platform::kServiceRunning,
         static_cast<std::uint32_t>(::getpid())});
    if (!registered) {
      std::fprintf(stderr, "zevkonode: %s\n", registered.error().Message().c_str());
      return 1;
    }
  }

  zevkonode::Node node(script);
  node.SetLog(log);
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::printf("ready\n");
  std::fflush(stdout);

  bool paused = false;
  bool stop = false;
  while (!stop) {
    pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {listener->get(), POLLIN, 0}};
    if (::poll(fds, paused ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char c = 0;
      if (::read(stop_pipe[0], &c, 1) == 1) {
        stop = c == 't';
        paused = c == 'p' || (paused && c != 'r');
      }
      continue;
    }
    if (paused || !(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++active;
    std::thread([&node, &stopping, &active, fd] {
      node.Serve(fd, stopping);
      ::close(fd);
      --active;
    }).detach();
  }

  stopping = true;
  listener->Reset();
  ::unlink(socket_path.c_str());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (active > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (do_register) {
    if (auto stopped = platform::SetServiceState(platform::kZevkoServiceName, platform::kServiceStopped, 0); !stopped) {
      std::fprintf(stderr, "zevkonode: %s\n", stopped.error().Message().c_str());
    }
  }
  // Connections still being served are cut off with the process.
  std::_Exit(0);
}
