#include "testmachineprompt/prompt_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/process_seam.h"
#include "platform/syserror.h"
#include "platform/unixsocket.h"
#include "testmachineprompt/owned_socket.h"
#include "testmachineprompt/protocol.h"

namespace testmachineprompt {

namespace {

// How long a connected client may take to send its request.
constexpr std::chrono::seconds kRequestTime{10};
// How long an answer may take to leave: the client reads them as they come.
constexpr std::chrono::seconds kAnswerTime{5};

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Waits until fd is readable or stop is signalled; true for fd.
bool AwaitReadable(int fd, int stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void SendAnswer(int connection, const std::string& answer) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kAnswerTime);
  (void)platform::WriteAllTo(ctx, connection, answer);
  cancel();
}

// The program as the server opens it, or nothing when it may not run: an
// absolute path the machine allows, to a regular file owned by root that
// nobody else may write. The descriptor is what runs, so the checks hold
// for what executes whatever is renamed into the path meanwhile.
platform::UniqueFd OpenAllowedProgram(const Options& options, const std::string& program) {
  const std::filesystem::path path(program);
  if (!path.is_absolute() || !options.allowed || !options.allowed(path)) return {};
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat held {};
  if (!fd || ::fstat(fd.get(), &held) != 0) return {};
  if (!S_ISREG(held.st_mode) || held.st_uid != 0 || (held.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  return fd;
}

// Whether the held program is a script: its interpreter then reads it
// through the descriptor, which must stay open for it.
bool HeldScript(int fd) {
  char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// The status a client exits with for how its program ended: the code, or
// 128 and the signal, as a shell gives it.
int ClientStatus(const platform::ProcessResult& result) {
  return result.signal != 0 ? 128 + result.signal : result.exitCode;
}

}  // namespace

struct PromptServer::State {
  std::filesystem::path socketPath;
  Options options;
  platform::UniqueFd listener;
  // Signalled once on Stop; every wait of the accepting thread sees it.
  platform::UniqueFd stopping;
  // Canceled on Stop: ends every request's read and every program's run.
  context::Context root = context::Context::Background();
  std::function<void()> cancelRoot;
  std::thread acceptor;
  std::once_flag stopped;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Only the acceptor adds and prunes them until it has ended; Stop joins
  // what is left after that, so no lock guards them.
  std::list<Worker> workers;
  // Requests being served, for Running() from any thread.
  std::atomic<std::size_t> serving{0};

  void Accept();
  void Serve(platform::UniqueFd connection);
  int Run(int connection, uid_t peer);
};

void PromptServer::State::Accept() {
  for (;;) {
    if (!AwaitReadable(listener.get(), stopping.get())) return;
    platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // Workers that ended are joined here, so that a long-lived server does
    // not gather them.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    if (!connection) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Counted from its acceptance, so that an asker never sees a gap
    // between the connection and its run.
    serving.fetch_add(1);
    try {
      workers.push_back({std::thread([this, done, fd = connection.get()] {
                           Serve(platform::UniqueFd(fd));
                           serving.fetch_sub(1);
                           done->store(true);
                         }),
                         done});
      connection.Release();
    } catch (const std::system_error&) {
      // Out of threads: the client sees its connection end (127).
      serving.fetch_sub(1);
    }
  }
}

void PromptServer::State::Serve(platform::UniqueFd connection) {
  // The kernel names who connected; another account is refused before
  // anything it sent is read.
  auto peer = platform::PeerCredentials(connection.get());
  const int status = peer && peer->uid == options.caller ? Run(connection.get(), peer->uid) : kRefusedStatus;
  if (status >= 0) SendAnswer(connection.get(), EndedAnswer(status));
}

// Runs the request; the status to answer, or -1 when the client is gone
// (or the server stops) and nobody is to be answered.
int PromptServer::State::Run(int connection, uid_t peer) {
  auto [requestCtx, cancelRequest] = context::WithTimeout(root, kRequestTime);
  auto request = ReceiveRequest(requestCtx, connection);
  cancelRequest();
  if (!request || request->argv.empty()) return kRefusedStatus;
  platform::UniqueFd program = OpenAllowedProgram(options, request->argv[0]);
  if (!program) return kRefusedStatus;
  if (options.declined && options.declined()) return kDeclinedStatus;

  // The client's end ends the run, as killing pkexec kills its program: a
  // watcher sees the connection close (the client sends nothing more).
  auto [runCtx, cancelRun] = context::WithCancel(root);
  platform::UniqueFd ran(::eventfd(0, EFD_CLOEXEC));
  if (!ran) return kRefusedStatus;
  std::thread watcher;
  try {
    watcher = std::thread([connection, ranFd = ran.get(), cancel = cancelRun] {
      while (AwaitReadable(connection, ranFd)) {
        char byte;
        const ssize_t n = ::recv(connection, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          cancel();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    return kRefusedStatus;
  }

  std::vector<std::string> environment = platform::ElevatedEnvironment(options.kept, options.environment);
  environment.push_back("PKEXEC_UID=" + std::to_string(peer));
  const std::vector<std::string> args(request->argv.begin() + 1, request->argv.end());
  bool started = false;
  platform::ProcessOptions run{
      .env = std::move(environment),
      .workingDir = "/",
      .capture = platform::ProcessOptions::Capture::kNothing,
      .executable = program.get(),
  };
  platform::testing::ProcessTestOptions asPkexecRuns{
      .executableIsScript = HeldScript(program.get()),
      .onStartedProcess =
          [&](pid_t pid) {
            started = true;
            SendAnswer(connection, StartedAnswer(pid));
          },
      .standardStreams = std::array{request->streams[0].get(), request->streams[1].get(),
                                    request->streams[2].get()},
      .newSession = true,
      // The program the child of a process whose real user is the caller,
      // as pkexec leaves it the child of the process that asked.
      .askedBy = peer,
  };
  auto result = platform::testing::RunProcessForTests(runCtx, request->argv[0], args, run, asPkexecRuns);
  Signal(ran.get());
  watcher.join();
  const bool gone = runCtx.Done();
  cancelRun();
  if (gone) return -1;
  if (!result) return started ? -1 : kRefusedStatus;
  return ClientStatus(*result);
}

errors::Result<std::unique_ptr<PromptServer>> PromptServer::Start(const std::filesystem::path& socketPath,
                                                                  Options options) {
  auto state = std::make_unique<State>();
  state->socketPath = socketPath;
  state->options = std::move(options);
  state->stopping = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state->stopping) return platform::MakeSysError("eventfd", "", errno);
  state->listener = TRY(ListenUnixOwned(socketPath, state->options.caller, 0600));
  std::tie(state->root, state->cancelRoot) = context::WithCancel(context::Context::Background());
  try {
    state->acceptor = std::thread([s = state.get()] { s->Accept(); });
  } catch (const std::system_error& e) {
    std::error_code ignored;
    std::filesystem::remove(socketPath, ignored);
    return platform::MakeSysError("thread", "", e.code().value());
  }
  return std::unique_ptr<PromptServer>(new PromptServer(std::move(state)));
}

PromptServer::PromptServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PromptServer::~PromptServer() { Stop(); }

void PromptServer::Stop() {
  std::call_once(state_->stopped, [s = state_.get()] {
    s->cancelRoot();
    Signal(s->stopping.get());
    s->acceptor.join();
    // No worker is added once the acceptor ended; each ends as its run is
    // killed and reaped.
    for (auto& worker : s->workers) worker.thread.join();
    s->workers.clear();
    s->listener.Reset();
    std::error_code ignored;
    std::filesystem::remove(s->socketPath, ignored);
  });
}

const std::filesystem::path& PromptServer::socketPath() const { return state_->socketPath; }

std::size_t PromptServer::Running() const { return state_->serving.load(); }

}  // namespace testmachineprompt
