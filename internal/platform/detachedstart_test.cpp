// A detached start as another account, checked in the started process: it
// reports its ids, groups, folder and environment through a FIFO the test
// reads (the read waits for the writer, no sleep).
#include "platform/detachedstart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/askingaccount.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(DetachedStart, RunsAsTheAccountGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account needs root";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  auto started = StartDetached({
      .argv = {"/bin/sh", "-c", "echo \"$(id -u) $(id -g) $(id -G) $(pwd) $DISPLAY $#\" > \"$0\"", fifo.string()},
      .env = {"DISPLAY=:7", "PATH=/usr/bin:/bin"},
      .workingDir = "/tmp",
      .account = DetachedAccount{65534, 65534, {65534}},
  });
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_GT(*started, 0);
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "65534 65534 65534 /tmp :7 0");
}

TEST(DetachedStart, AProgramThatCannotStart) {
  struct Case {
    const char* name;
    DetachedStart start;
  };
  const Case cases[] = {
      {"missing program", {.argv = {"/nonexistent/program"}}},
      {"missing folder", {.argv = {"/bin/true"}, .workingDir = "/nonexistent/folder"}},
  };
  for (const auto& c : cases) {
    auto started = StartDetached(c.start);
    ASSERT_FALSE(started) << c.name;
    EXPECT_FALSE(errors::Is(started.error(), ErrDetachedNotMade)) << c.name;
    EXPECT_TRUE(HasWindowsErrorCode(started.error(), 2) || HasWindowsErrorCode(started.error(), 3))
        << c.name << ": " << started.error().Message();
  }
}

// A prompt stand-in as pkexec behaves: it ends with its status, or runs
// its program with descriptor 3 closed.
fs::path WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms(0755));
  return path;
}

TEST(DetachedHandOver, AnswersOnceThePromptRanItsProgramWithoutWaitingForIt) {
  testing::TempDir dir;
  auto report = dir / "report";
  auto proceed = dir / "proceed";
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(proceed.c_str(), 0600), 0);
  auto prompt = WriteScript(dir / "pkexec", "exec \"$@\" 3>&-");
  // The program tells its argument and session, then waits for the test:
  // the start must have answered before that.
  auto program = WriteScript(dir / "updater",
                             "echo \"$1 $(cut -d' ' -f6 /proc/$$/stat) $$ $(cut -d' ' -f5 /proc/$$/stat)\" > \"$2\"; "
                             "read line < \"$3\"");
  auto started = StartDetached({.argv = {prompt.string(), program.string(), "0123456789abcdef0123456789abcdef",
                                         report.string(), proceed.string()},
                                .env = {"PATH=/usr/bin:/bin"},
                                .handOver = true});
  ASSERT_TRUE(started) << started.error().Message();
  std::ifstream in(report);
  std::string id;
  pid_t session = 0, self = 0, group = 0;
  in >> id >> session >> self >> group;
  EXPECT_EQ(id, "0123456789abcdef0123456789abcdef");
  EXPECT_NE(session, ::getsid(0)) << "the program runs in a session of its own";
  EXPECT_EQ(session, self) << "the program leads its session";
  EXPECT_EQ(group, self) << "the program leads its group";
  std::ofstream(proceed) << "go\n";
}

// An updater that ends at once (it found nothing to do, or failed early
// and recorded why) was still started: its prompt had run it.
TEST(DetachedHandOver, AProgramThatEndsAtOnceWasHandedOver) {
  testing::TempDir dir;
  auto prompt = WriteScript(dir / "pkexec", "exec \"$@\" 3>&-");
  for (int run = 0; run < 50; ++run) {
    auto started = StartDetached({.argv = {prompt.string(), "/bin/true"}, .env = {"PATH=/usr/bin:/bin"},
                                  .handOver = true});
    ASSERT_TRUE(started) << "run " << run << ": " << started.error().Message();
  }
}

TEST(DetachedHandOver, WhileThePromptWaitsNothingOfTheCallerIsKept) {
  testing::TempDir dir;
  auto opened = dir / "opened";
  auto answer = dir / "answer";
  ASSERT_EQ(::mkfifo(opened.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  auto prompt = WriteScript(dir / "pkexec", "echo > '" + opened.string() + "'; read word < '" + answer.string() +
                                                "'; exit 126");
  // A descriptor of the caller's, as a lock or a socket would be.
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  std::thread start([&] {
    auto started = StartDetached({.argv = {prompt.string(), "/bin/true"}, .env = {"PATH=/usr/bin:/bin"},
                                  .handOver = true});
    EXPECT_FALSE(started);
  });
  { std::ifstream(opened).get(); }
  ::close(held[1]);
  // The end is seen at once only when no process of the start still holds
  // the write end.
  pollfd wait{held[0], POLLIN, 0};
  if (::poll(&wait, 1, 5000) == 1) {
    char byte = 0;
    EXPECT_EQ(::read(held[0], &byte, 1), 0);
  } else {
    ADD_FAILURE() << "the start still holds the caller's descriptor";
  }
  ::close(held[0]);
  std::ofstream(answer) << "no\n";
  start.join();
}

// The prompt's parent is the process that asked, as the program reads it
// (AskingAccount): with awaitAsker it stays until the program has read it.
// The program reads only once its first parent is gone (or is not the
// asker's), or waits in that wait for it (no sleep: it looks until one
// holds).
TEST(DetachedHandOver, TheProgramReadsTheCallerAsItsParentBeforeTheStartAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
  testing::TempDir dir;
  auto report = dir / "report";
  // As pkexec: root whole before it runs the program (the shell keeps the
  // effective user it was started with only when privileged).
  const fs::path prompt = dir / "pkexec";
  std::ofstream(prompt) << "#!/bin/sh -p\nexec /usr/bin/setpriv --reuid=0 --regid=0 --keep-groups -- \"$@\" 3>&-\n";
  fs::permissions(prompt, fs::perms(0755));
  auto program = WriteScript(
      dir / "updater",
      "first=$(cut -d' ' -f4 /proc/$$/stat)\n"
      "asker() { awk '/^Uid:/ {print $2}' \"/proc/$1/status\" 2>/dev/null; }\n"
      "while [ \"$(asker \"$first\")\" = 65534 ] && [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$first\" ] &&"
      " ! grep -q sigtimedwait \"/proc/$first/wchan\"; do :; done\n"
      "parent=$(cut -d' ' -f4 /proc/$$/stat)\n"
      "echo \"$(id -ru) $(asker \"$parent\")\" > \"$1\"\n"
      "kill -URG \"$parent\"");
  errors::Result<pid_t> started = errors::New("not run");
  // Credentials are a thread's own to the kernel: the start's processes are
  // forked from this one, whose real user is the asker's.
  std::thread asker([&] {
    if (::syscall(SYS_setresuid, 65534, -1, -1) != 0) return;
    started = StartDetached({.argv = {prompt.string(), program.string(), report.string()},
                             .env = {"PATH=/usr/bin:/bin"},
                             .handOver = true,
                             .awaitAsker = true});
  });
  asker.join();
  ASSERT_TRUE(started) << started.error().Message();
  // The report is whole once its writer has ended; read it then.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, *started, 0));
  if (ended >= 0) {
    pollfd wait{ended, POLLIN, 0};
    ::poll(&wait, 1, -1);
    ::close(ended);
  }
  std::string line;
  std::getline(std::ifstream(report), line);
  EXPECT_EQ(line, "0 65534") << "root whole, the child of the asker's process";
}

TEST(DetachedHandOver, APromptThatEndsGivesItsStatus) {
  struct Case {
    const char* name;
    std::string prompt;
    int exitCode;
  } cases[] = {
      {"dismissed", "exit 126", 126},
      {"not authorised", "exit 127", 127},
      {"program missing", "exec \"$@\" 3>&-", 127},
      {"killed", "kill -9 $$", -1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto prompt = WriteScript(dir / "pkexec", c.prompt);
    auto started = StartDetached({.argv = {prompt.string(), (dir / "missing").string(), "id"},
                                  .env = {"PATH=/usr/bin:/bin"},
                                  .handOver = true});
    ASSERT_FALSE(started) << c.name;
    const PromptEnded* ended = errors::As<PromptEnded>(started.error());
    ASSERT_NE(ended, nullptr) << c.name << ": " << started.error().Message();
    EXPECT_EQ(ended->exitCode, c.exitCode) << c.name;
  }
}

// The start waits for the program's own word: a process of the same
// account can queue the read signal, or SIGCHLD, naming the program's pid
// (rt_sigqueueinfo), but only with a code of its own, never the kernel's.
TEST(DetachedHandOver, ASignalQueuedInTheProgramsNameIsNoRead) {
  for (const int forged : {kAskerReadSignal, SIGCHLD}) {
    SCOPED_TRACE(forged == SIGCHLD ? "SIGCHLD" : "the read signal");
    testing::TempDir dir;
    const auto ids = dir / "ids";
    const auto go = dir / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto prompt = WriteScript(dir / "pkexec", "exec \"$@\" 3>&-");
    // The program tells its parent (the waiting start) and itself, then
    // reads its asker only when the test says so.
    auto program = WriteScript(dir / "updater",
                               "parent=$(cut -d' ' -f4 /proc/$$/stat)\n"
                               "echo \"$parent $$\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                               "read word < \"$2\"\n"
                               "kill -URG \"$parent\"");
    std::atomic<bool> answered = false;
    errors::Result<pid_t> started = errors::New("not run");
    std::thread start([&] {
      started = StartDetached({.argv = {prompt.string(), program.string(), ids.string(), go.string()},
                               .env = {"PATH=/usr/bin:/bin"},
                               .handOver = true,
                               .awaitAsker = true});
      answered = true;
    });
    auto release = [&] {
      std::ofstream(go) << "go\n";
      start.join();
    };
    // Line by line: a read that fails because the waiter ended leaves the
    // stream failed, where a stream buffer iterator would throw.
    auto procText = [](pid_t pid, const char* file) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
      std::string text, line;
      while (std::getline(in, line)) text += line + '\n';
      return text;
    };
    while (!std::filesystem::exists(ids) && !answered) std::this_thread::yield();
    pid_t waiter = 0, self = 0;
    std::ifstream(ids) >> waiter >> self;
    ASSERT_GT(waiter, 0);
    auto waiting = [&] { return procText(waiter, "wchan").find("sigtimedwait") != std::string::npos; };
    // The signal is the waiter's process-wide pending one until taken.
    auto pending = [&] {
      const std::string status = procText(waiter, "status");
      const auto at = status.find("ShdPnd:");
      if (at == std::string::npos) return false;
      return (std::stoull(status.substr(at + 7), nullptr, 16) >> (forged - 1) & 1) != 0;
    };
    while (!waiting() && !answered) std::this_thread::yield();
    ASSERT_FALSE(answered);
    siginfo_t info{};
    info.si_signo = forged;
    info.si_code = SI_QUEUE;
    info.si_pid = self;
    info.si_uid = ::getuid();
    ASSERT_EQ(::syscall(SYS_rt_sigqueueinfo, waiter, forged, &info), 0) << std::strerror(errno);
    // Taken, and then either waited for again or answered.
    while (!answered && (pending() || !waiting())) std::this_thread::yield();
    EXPECT_FALSE(answered) << "the start answered on the queued signal";
    release();
    EXPECT_TRUE(started) << started.error().Message();
  }
}

}  // namespace
}  // namespace platform
