// The prompt server and its client as real processes on a real socket: the
// client runs as another account through setpriv, the programs are copies
// of dash and env owned as each case needs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/process_seam.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/waitfor.h"
#include "platform/testing/wholefile.h"
#include "testmachineprompt/prompt_server.h"
#include "testsupport/processes.h"

namespace testmachineprompt {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The desktop account that asks, and one that may not.
constexpr uid_t kCaller = 65534;
constexpr platform::KeptVariable kKept[] = {{"GIVEN", "the test's own"}};
constexpr uid_t kStranger = 65533;

struct ClientEnd {
  int status = -1;
  std::string out;
  std::string err;
};

class PromptServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The accounts must reach the socket inside.
    fs::permissions(dir_.path(), fs::perms(0711));
    fs::create_directories(dir_ / "programs");
    fs::create_directories(dir_ / "other");
    shell_ = Program("/usr/bin/dash", dir_ / "programs" / "prompted-shell");
    env_ = Program("/usr/bin/env", dir_ / "programs" / "prompted-env");
    ::mkfifo((dir_ / "fd3").c_str(), 0600);
  }

  fs::path Program(const fs::path& from, const fs::path& to, fs::perms mode = fs::perms(0755)) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
    return to;
  }

  void StartServer() {
    Options options{
        .caller = kCaller,
        .allowed = [this](const fs::path& p) { return p.parent_path() == dir_ / "programs"; },
        .environment = {"OFFERED=only", "GIVEN=yes", "PATH=/usr/bin:/bin", "OPENSSL_CONF=/tmp/theirs.cnf"},
        .kept = kKept,
        .declined = [this] { return declined_.load(); },
    };
    auto started = PromptServer::Start(socket(), std::move(options));
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }

  fs::path socket() const { return dir_ / "prompt.sock"; }

  // Runs the client as account (root when nullopt) with args, its standard
  // error into a file and its descriptor 3 on the fifo (a byte written to
  // it first, so that the reader knows a writer came); onStarted gets the
  // client's process id.
  ClientEnd RunClient(std::optional<uid_t> account, const std::vector<std::string>& args,
                      std::function<void(pid_t)> onStarted = {}) {
    std::vector<std::string> command = {"-c", "exec 3>\"$0\" 2>\"$1\"; shift; printf x >&3; exec \"$@\"",
                                        (dir_ / "fd3").string(), (dir_ / "client-err").string()};
    if (account) {
      const std::string id = std::to_string(*account);
      command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    command.push_back(QV_PROMPT_CLIENT);
    command.insert(command.end(), args.begin(), args.end());
    // The fifo's writer waits for a reader: one is open while the client runs.
    platform::UniqueFd reader(::open((dir_ / "fd3").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto run = platform::testing::RunProcessForTests(
        context::Context::Background(), "/bin/sh", command,
        {.env = std::vector<std::string>{"QUORVANTIDE_TESTMACHINE_PROMPT=" + socket().string(), "CLIENT_ONLY=leaked"},
         .capture = platform::ProcessOptions::Capture::kStandardOutput},
        {.onStartedProcess = std::move(onStarted)});
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    return {run->signal != 0 ? 128 + run->signal : run->exitCode, run->output, dir_.Read("client-err")};
  }

  // The pid a program wrote to "ran" once it ran, or 0 while none has.
  pid_t Ran() const {
    const std::string text = dir_.Read("ran");
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
  }

  static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  // How many processes of group are alive: a killed one whose parent died
  // too stays a zombie (which kill still reaches) until some reaper of
  // orphans gets to it.
  static int LiveInGroup(pid_t group) {
    int live = 0;
    for (const auto& process : testsupport::Processes()) {
      if (process.group == group && !testsupport::Ended(process)) ++live;
    }
    return live;
  }

  platform::testing::TempDir dir_;
  fs::path shell_, env_;
  std::atomic<bool> declined_{false};
  std::unique_ptr<PromptServer> server_;
};

TEST_F(PromptServerTest, TheProgramsStreamsAndStatusAreTheClients) {
  StartServer();
  struct Case {
    const char* proves;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"both streams, exit 0", {"-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
      {"an exit code", {"-c", "echo three; exit 3"}, 3, "three\n", ""},
      {"a signal is 128 and its number", {"-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {"the standard input is the client's (here none)", {"-c", "cat; echo read"}, 0, "read\n", ""},
      {"the working folder is /", {"-c", "pwd"}, 0, "/\n", ""},
      {"root whole, the child of a process whose real user is the caller's",
       {"-c", "echo $(id -ru) $(id -u) $(awk '/^Uid:/ {print $2}' /proc/$PPID/status)"},
       0,
       "0 0 65534\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proves);
    std::vector<std::string> args = {shell_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto end = RunClient(kCaller, args);
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.out, c.out);
    EXPECT_EQ(end.err, c.err);
  }
}

// As every root program of ours: the chosen environment, of the offered
// variables only the kept one, and the caller.
TEST_F(PromptServerTest, OnlyTheChosenEnvironmentTheKeptVariableAndTheCallerReachTheProgram) {
  StartServer();
  auto end = RunClient(kCaller, {env_.string()});
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nHOME=/root\nLANG=C.UTF-8\nGIVEN=yes\nPKEXEC_UID=65534\n");
}

TEST_F(PromptServerTest, AScriptRunsThroughTheDescriptorThatWasChecked) {
  StartServer();
  const fs::path script = dir_ / "programs" / "prompted-script";
  dir_.Write("programs/prompted-script", "#!/bin/sh\necho \"script $1\"\nexit 4\n");
  fs::permissions(script, fs::perms(0755));
  auto end = RunClient(kCaller, {script.string(), "argument"});
  EXPECT_EQ(end.status, 4);
  EXPECT_EQ(end.out, "script argument\n");
}

TEST_F(PromptServerTest, RefusedRequestsRunNothing) {
  StartServer();
  // Only the caller (and root) may connect at all.
  struct stat socketFile {};
  ASSERT_EQ(::stat(socket().c_str(), &socketFile), 0);
  EXPECT_EQ(socketFile.st_uid, kCaller);
  EXPECT_EQ(socketFile.st_mode & 07777, 0600u);
  const fs::path othersMay = Program("/usr/bin/dash", dir_ / "programs" / "others-may", fs::perms(0757));
  const fs::path groupMay = Program("/usr/bin/dash", dir_ / "programs" / "group-may", fs::perms(0775));
  const fs::path callers = Program("/usr/bin/dash", dir_ / "programs" / "callers");
  ASSERT_EQ(::chown(callers.c_str(), kCaller, kCaller), 0);
  const fs::path notAllowed = Program("/usr/bin/dash", dir_ / "other" / "not-allowed");
  struct Case {
    const char* proves;
    std::optional<uid_t> account;
    std::string program;
    bool declined;
    int status;
  };
  const std::vector<Case> cases = {
      {"root is not the caller, though it may connect", std::nullopt, shell_.string(), false, 127},
      {"another account cannot connect", kStranger, shell_.string(), false, 127},
      {"a program the machine does not allow", kCaller, notAllowed.string(), false, 127},
      {"a relative path", kCaller, "prompted-shell", false, 127},
      {"a file others may write", kCaller, othersMay.string(), false, 127},
      {"a file its group may write", kCaller, groupMay.string(), false, 127},
      {"a file owned by the caller", kCaller, callers.string(), false, 127},
      {"an absent file", kCaller, (dir_ / "programs" / "absent").string(), false, 127},
      {"a dismissed prompt", kCaller, shell_.string(), true, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proves);
    declined_ = c.declined;
    auto end = RunClient(c.account, {c.program, "-c", "echo $$ > " + (dir_ / "ran").string()});
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
  }
  // The same request is served once nothing stands in its way.
  declined_ = false;
  auto end = RunClient(kCaller, {shell_.string(), "-c", "echo $$ > " + (dir_ / "ran").string()});
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(Ran(), 0);
}

TEST_F(PromptServerTest, MissingSocketVariableIsRefused) {
  auto run = platform::RunProcess(context::Context::Background(), QV_PROMPT_CLIENT, {shell_.string()},
                                  {.env = std::vector<std::string>{}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 127);
  EXPECT_NE(run->output, "");
}

// A program that runs until it is killed, and the client that asked for it.
class RunningProgram {
 public:
  explicit RunningProgram(std::function<ClientEnd(std::function<void(pid_t)>)> run)
      : ended_(std::async(std::launch::async, [this, run] {
          bool told = false;
          auto end = run([&](pid_t pid) {
            told = true;
            client_.set_value(pid);
          });
          // A client that never started leaves no id to wait for.
          if (!told) client_.set_value(0);
          return end;
        })) {
    client = told_.get();
  }
  ClientEnd Wait() { return ended_.get(); }
  pid_t client = 0;

 private:
  std::promise<pid_t> client_;
  std::future<pid_t> told_ = client_.get_future();
  std::future<ClientEnd> ended_;
};

TEST_F(PromptServerTest, TheClientBecomesTheProgramAndKeepsNoDescriptorOfItsCaller) {
  StartServer();
  const std::string script = "echo $$ > " + (dir_ / "ran").string() + "; exec sleep 600";
  // The fifo's reader is held by the test: its end comes once every writer
  // closed, which the client does and the program never held.
  platform::UniqueFd fifo(::open((dir_ / "fd3").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  RunningProgram running([&](auto onStarted) {
    return RunClient(kCaller, {shell_.string(), "-c", script}, onStarted);
  });
  ASSERT_NE(running.client, 0);
  ASSERT_TRUE(platform::testing::WaitFor([&] { return Ran() != 0; }));
  const pid_t program = Ran();
  const std::string comm = "/proc/" + std::to_string(running.client) + "/comm";
  EXPECT_TRUE(platform::testing::WaitFor(
      [&] { return platform::testing::ReadWholeFile(comm).value_or("") == "prompted-shell\n"; }));
  std::string seen;
  EXPECT_TRUE(platform::testing::WaitFor([&] {
    char buffer[16];
    const ssize_t n = ::read(fifo.get(), buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    return n == 0 && !seen.empty();
  }, seconds(30)));
  EXPECT_EQ(seen, "x");
  EXPECT_TRUE(Alive(program));
  // Its standard streams and nothing else.
  std::vector<std::string> fds;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(program) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    fds.push_back(it->path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // A session of its own, which it leads.
  EXPECT_EQ(::getsid(program), program);
  ::kill(program, SIGTERM);
  EXPECT_EQ(running.Wait().status, 128 + SIGTERM);
}

// A program's whole group ends with its run, however the run ends: its
// client killed (as killing pkexec kills its program) or the server gone.
TEST_F(PromptServerTest, TheProgramsGroupEndsWithItsClientOrTheServer) {
  const struct {
    const char* name;
    bool serverGoes;
    int clientStatus;
  } cases[] = {
      {"the client killed", false, 128 + SIGKILL},
      {"the server destroyed", true, 127},  // the client lost its server before the program ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "ran");
    StartServer();
    // A second process of the group that outlives the shell's own child.
    const std::string script = "echo $$ > " + (dir_ / "ran").string() + "; sleep 600 & sleep 600";
    RunningProgram running([&](auto onStarted) {
      return RunClient(kCaller, {shell_.string(), "-c", script}, onStarted);
    });
    ASSERT_NE(running.client, 0);
    ASSERT_TRUE(platform::testing::WaitFor([&] { return Ran() != 0; }));
    const pid_t program = Ran();
    if (c.serverGoes) {
      server_.reset();
      // The shell was reaped by the run; the rest of its group was killed
      // and is left to whoever reaps orphans.
      EXPECT_NE(::kill(program, 0), 0);
      EXPECT_FALSE(fs::exists(socket()));
    } else {
      ASSERT_EQ(::kill(running.client, SIGKILL), 0);
    }
    EXPECT_TRUE(platform::testing::WaitFor([&] { return LiveInGroup(program) == 0; }));
    EXPECT_EQ(running.Wait().status, c.clientStatus);
    server_.reset();
  }
}

}  // namespace
}  // namespace testmachineprompt
