// The stand-in desktop app: one program installed under each app's
// executable name (saxel.exe, Corvinel.exe), answering the verb contract
// as the fixture beside it says and logging every process it runs. On a
// test machine's run, its start says so in the run's console.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/processes.h"
#include "seam/contract/contract.h"
#include "testmachineconsole/say.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/fixture.h"

namespace {

namespace fs = std::filesystem;
using verbappstandin::Answer;
using verbappstandin::Call;
using verbappstandin::Child;

// Exit code when the fixture cannot be read: a fault of the test, not an
// answer of the app.
constexpr int kFixtureUnreadable = 70;

fs::path SelfExe() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// The app id is the executable's name, lower-cased, without ".exe".
std::string AppID(const fs::path& exe) {
  std::string id = exe.stem().string();
  std::ranges::transform(id, id.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return id;
}

std::string HandleKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    if (::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) return "null";
    if (::isatty(fd)) return "tty";
    return "char";
  }
  return "other";
}

struct Self {
  fs::path exe;
  fs::path folder;
  std::string app;
};

Call Describe(const Self& self, std::string role) {
  Call c;
  c.role = std::move(role);
  c.app = self.app;
  c.exe = self.exe.string();
  std::error_code ec;
  c.cwd = fs::current_path(ec).string();
  c.pid = ::getpid();
  c.pidNamespace = testsupport::PidNamespace();
  c.ppid = ::getppid();
  c.pgid = ::getpgid(0);
  c.sid = ::getsid(0);
  if (auto s = testsupport::Process(c.pid)) c.startTime = s->startTime;
  c.stdinKind = HandleKind(0);
  c.stdoutKind = HandleKind(1);
  c.stderrKind = HandleKind(2);
  return c;
}

// One write of a whole line with O_APPEND, so lines of concurrent
// processes never interleave.
void Log(const Self& self, const Call& call) {
  std::string line = verbappstandin::ToJSON(call).dump() + "\n";
  int fd = ::open((self.folder / verbappstandin::kLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

void SleepMs(int ms) {
  if (ms < 0) {
    for (;;) ::pause();
  }
  timespec left{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// False once the reader has gone.
bool WriteOut(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Starts one child and returns once it has logged itself.
void StartChild(const Self& self, const Child& child) {
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sync[0]);
    ::close(sync[1]);
    return;
  }
  if (pid == 0) {
    ::close(sync[0]);
    if (child.doubleFork) {
      pid_t inner = ::fork();
      if (inner != 0) ::_exit(inner < 0 ? 1 : 0);
    }
    if (child.kind == Child::Kind::kLeaveGroup) ::setpgid(0, 0);
    if (child.kind == Child::Kind::kNewSession) ::setsid();
    if (!child.holdOutput) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    Call c = Describe(self, "child");
    c.kind = child.kind == Child::Kind::kStay ? "stay" : child.kind == Child::Kind::kLeaveGroup ? "leave_group" : "new_session";
    c.holdOutput = child.holdOutput;
    c.doubleFork = child.doubleFork;
    Log(self, c);
    (void)!::write(sync[1], "x", 1);
    ::close(sync[1]);
    SleepMs(child.sleepMs);
    ::_exit(0);
  }
  ::close(sync[1]);
  char byte = 0;
  while (::read(sync[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(sync[0]);
  if (child.doubleFork) ::waitpid(pid, nullptr, 0);
}

std::string StatusRecord(const Self& self, const verbappstandin::Fixture& fixture, const Answer& answer) {
  contract::Status status{std::string(contract::kVersion), self.app, fixture.version, "running"};
  auto text = status.Marshal();
  auto record = nlohmann::ordered_json::parse(text ? *text : "{}");
  if (self.app == "saxel") {
    record["storage_location"] =
        fixture.storageLocation.empty() ? (self.folder / "storage").string() : fixture.storageLocation;
  }
  for (const auto& [key, value] : answer.statusFields.items()) {
    if (value.is_null()) {
      record.erase(key);
    } else {
      record[key] = value;
    }
  }
  return record.dump() + "\n";
}

bool UsageFits(std::string_view verb, const std::vector<std::string>& args) {
  if (verb == "version" || verb == "status") return args.empty();
  if (verb == "update") return args.size() == 2 && args[0] == "--to" && !args[1].empty();
  if (verb == "uninstall") return args.empty() || (args.size() == 1 && args[0] == "--purge");
  if (verb == "start") return args.empty();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Self self;
  self.exe = SelfExe();
  self.folder = self.exe.parent_path();
  self.app = AppID(self.exe);

  Call call = Describe(self, "verb");
  for (int i = 1; i < argc; ++i) call.argv.emplace_back(argv[i]);
  Log(self, call);

  auto fixture = verbappstandin::ReadFixture(self.folder);
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().Message().c_str());
    return kFixtureUnreadable;
  }
  const std::string verb = call.argv.empty() ? "" : call.argv[0];
  const std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
  if (!UsageFits(verb, args)) return contract::ExitUsage;

  // The whole command line ("uninstall --purge") is asked before the verb.
  std::string line = verb;
  for (const auto& a : args) line += " " + a;
  Answer answer;
  if (auto it = fixture->verbs.find(line); it != fixture->verbs.end()) {
    answer = it->second;
  } else if (auto it2 = fixture->verbs.find(verb); it2 != fixture->verbs.end()) {
    answer = it2->second;
  }

  for (const auto& child : answer.children) StartChild(self, child);
  SleepMs(answer.sleepMs);

  std::string out;
  if (answer.output) {
    out = *answer.output;
  } else if (answer.exitCode != contract::ExitOK) {
    // A verb that fails gives no answer of its own.
  } else if (verb == "version") {
    out = fixture->version + "\n";
  } else if (verb == "status") {
    out = StatusRecord(self, *fixture, answer);
  }
  out += answer.trailing;
  out.append(answer.filler, 'x');
  bool open = WriteOut(out);
  if (answer.endless) {
    const std::string chunk(64 * 1024, 'x');
    while (open) open = WriteOut(chunk);
  }
  // On a test machine's run the app has no window to show its start by.
  if (verb == "start" && answer.exitCode == contract::ExitOK) {
    testmachineconsole::Say("run: " + self.app + ": started, version " + fixture->version + " (process " +
                            std::to_string(::getpid()) + ")");
  }
  if (answer.hang) SleepMs(-1);
  return answer.exitCode;
}
