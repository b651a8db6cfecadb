// The stand-in app run as the runner would run it: a copy of the built
// program under the app's executable name, answering from its fixture and
// logging every process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "seam/contract/contract.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/fixture.h"
#include "verbappstandin/package.h"

extern char** environ;

namespace verbappstandin {
namespace {

namespace fs = std::filesystem;

// Each test gets a new object and so a new dir_, which holds the program, the fixture and the call
// log together. Within one test the log grows with each run, and a fixture stays in force until
// the next Write replaces it.
class StandIn : public ::testing::Test {
 protected:
  // A copy of the app's stand-in in the test's folder.
  fs::path Install(const std::string& app) {
    auto exe = CopyProgram(app, dir_.path());
    // ASSERT cannot be used in a function that returns a value, so a failed copy is recorded here
    // and the empty path lets the run after it fail as well.
    EXPECT_TRUE(exe) << exe.error().Message();
    return exe.value_or("");
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with its
  // next line.
  void Write(const Fixture& f) {
    auto ok = WriteFixture(dir_.path(), f);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  platform::ProcessResult Run(const fs::path& exe, const std::vector<std::string>& args) {
    // The limit is 4 << 20, or 4194304 bytes, far above what the cases that use Run print.
    auto run = platform::RunProcess(context::Context::Background(), exe, args,
                                    platform::ProcessOptions{.outputLimit = std::size_t{4} << 20});
    EXPECT_TRUE(run) << run.error().Message();
    // On failure the caller gets an empty result to compare, never a dereferenced error.
    return run ? *run : platform::ProcessResult{};
  }
  std::vector<Call> Calls() {
    auto calls = ReadCalls(dir_.path());
    EXPECT_TRUE(calls) << calls.error().Message();
    return calls ? *calls : std::vector<Call>{};
  }
  void TearDown() override {
    // Processes a case leaves on purpose (new sessions, a hanging verb).
    auto calls = ReadCalls(dir_.path());
    if (!calls) return;
    KillRunning(*calls);
    // The wait must follow the kill, as a hanging verb would not end by itself. Both happen before
    // dir_ is destroyed, which comes only after TearDown, so no process is left working in a
    // folder that is being removed.
    auto gone = WaitAllGone(*calls);
    EXPECT_TRUE(gone) << gone.error().Message();
  }

  platform::testing::TempDir dir_;
};

TEST_F(StandIn, IsBuiltUnderTheDescriptorsExecutableNames) {
  auto saxel = BuiltProgram("saxel");
  ASSERT_TRUE(saxel) << saxel.error().Message();
  EXPECT_EQ(saxel->filename(), "saxel.exe");
  auto corvinel = BuiltProgram("corvinel");
  ASSERT_TRUE(corvinel) << corvinel.error().Message();
  EXPECT_EQ(corvinel->filename(), "Corvinel.exe");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*saxel)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*corvinel)));
  // value_or turns an error into an empty path, which shows up as a plain mismatch.
  EXPECT_EQ(EntryPointBelowProgramFiles("saxel").value_or(""), "Ostrevale/Saxel/saxel.exe");
  EXPECT_EQ(EntryPointBelowProgramFiles("corvinel").value_or(""), "Ostrevale/Corvinel/Corvinel.exe");
  // An id that belongs to neither app must give an error, not a path to a file that does not
  // exist.
  EXPECT_FALSE(BuiltProgram("zevko"));
}

// One command line with the exit code and the exact output expected when no fixture is there.
struct DefaultCase {
  const char* app;
  std::vector<std::string> args;
  int exit;
  std::string output;  // "<dir>" stands for the executable's folder
};

// Command lines outside the contract exit with 64 and print nothing: no verb, an unknown one, one
// in other letter case, a surplus argument, or update without a non-empty value after --to. Of the
// two apps only saxel reports a storage_location.
TEST_F(StandIn, WithoutAFixtureAnswersAsAWellBehavedApp) {
  const DefaultCase cases[] = {
      {"saxel", {"version"}, 0, "1.0.0\n"},
      {"saxel", {"status"}, 0,
       R"({"contract_version":"1.1","app":"saxel","version":"1.0.0","service_state":"running",)"
       R"("storage_location":"<dir>/storage"})"
       "\n"},
      {"corvinel", {"status"}, 0,
       R"({"contract_version":"1.1","app":"corvinel","version":"1.0.0","service_state":"running"})"
       "\n"},
      {"corvinel", {"update", "--to", "2.0.0"}, 0, ""},
      {"saxel", {"uninstall"}, 0, ""},
      {"saxel", {"uninstall", "--purge"}, 0, ""},
      {"corvinel", {"start"}, 0, ""},
      {"saxel", {}, 64, ""},
      {"saxel", {"bogus"}, 64, ""},
      {"saxel", {"version", "extra"}, 64, ""},
      {"saxel", {"status", "--json"}, 64, ""},
      {"corvinel", {"update"}, 64, ""},
      {"corvinel", {"update", "--to"}, 64, ""},
      {"corvinel", {"update", "--to", ""}, 64, ""},
      {"corvinel", {"update", "2.0.0"}, 64, ""},
      {"saxel", {"uninstall", "--force"}, 64, ""},
      {"saxel", {"Version"}, 64, ""},
  };
  // Both apps are copied into the same folder. That does no harm to the defaults, as this test
  // never writes a fixture there.
  for (const auto& c : cases) {
    auto exe = Install(c.app);
    auto run = Run(exe, c.args);
    std::string want = c.output;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir_.path().string());
    EXPECT_EQ(run.exitCode, c.exit) << c.app << " " << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.output, want) << c.app << " " << ::testing::PrintToString(c.args);
  }
}

// The space in "2.0.0 beta" and the empty last argument show that the log keeps arguments apart
// instead of joining them into one line. The refused verb "bogus" is logged like an accepted one.
TEST_F(StandIn, EveryCallIsLoggedWithItsArgumentsAndHandles) {
  auto exe = Install("corvinel");
  Run(exe, {"update", "--to", "2.0.0 beta"});
  Run(exe, {"bogus", ""});
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"update", "--to", "2.0.0 beta"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"bogus", ""}));
  for (const auto& c : calls) {
    EXPECT_EQ(c.role, "verb");
    EXPECT_EQ(c.app, "corvinel");
    EXPECT_EQ(c.exe, exe.string());
    EXPECT_EQ(c.cwd, fs::current_path().string());
    // These are the handles RunProcess gives a run: nothing to read, and pipes for both outputs.
    EXPECT_EQ(c.stdinKind, "null");
    EXPECT_EQ(c.stdoutKind, "pipe");
    EXPECT_EQ(c.stderrKind, "pipe");
    // The runner makes each run lead a group of its own.
    EXPECT_EQ(c.pgid, c.pid);
    EXPECT_GT(c.startTime, 0u);
  }
}

// One fixture answer for a verb, with the exit code and the exact bytes that must come of it.
struct AnswerCase {
  const char* name;
  const char* app;
  std::string verb;
  Answer answer;
  int exit;
  std::string output;
};

// An answer that changes only the exit code. In the cases below a non-zero code alone leaves the
// output empty, even for status and version.
Answer Exit(int code) {
  Answer a;
  a.exitCode = code;
  return a;
}
// fields are laid over the default status record: a known key keeps its place and takes the new
// value, null removes the key, and a new key goes to the end. nlohmann::json reads a braced list
// of pairs that begin with a string as an object, but {1, 2} as an array.
Answer Fields(nlohmann::json fields) {
  Answer a;
  a.statusFields = std::move(fields);
  return a;
}

TEST_F(StandIn, AnswersAsTheFixtureSays) {
  // The empty object leaves the record as it is, so the case shows just the trailing text, written
  // after the record's own line end.
  Answer trailing = Fields(nlohmann::json::object());
  trailing.trailing = "{}\n";
  Answer replaced;
  // Replaced output goes out byte for byte: the blanks and the "\r\n" stay, and no line end is
  // added.
  replaced.output = "  2.5.0-rc.1 \r\n";
  Answer exactly_4096;
  exactly_4096.output = std::string(4096, '7');
  Answer filler;
  // The filler follows the output directly: "1.0.0" with a filler of 3 comes out as "1.0.0xxx".
  filler.output = "1.0.0";
  filler.filler = 3;
  const AnswerCase cases[] = {
      {"contract mismatch", "saxel", "status", Exit(10), 10, ""},
      {"not installed", "corvinel", "version", Exit(11), 11, ""},
      {"busy", "saxel", "uninstall", Exit(13), 13, ""},
      {"any code", "corvinel", "update", Exit(3), 3, ""},
      {"capitalised state", "corvinel", "status", Fields({{"service_state", "Running"}}), 0,
       R"({"contract_version":"1.1","app":"corvinel","version":"1.0.0","service_state":"Running"})"
       "\n"},
      {"contract 2.0", "corvinel", "status", Fields({{"contract_version", "2.0"}}), 0,
       R"({"contract_version":"2.0","app":"corvinel","version":"1.0.0","service_state":"running"})"
       "\n"},
      {"contract 1.0", "corvinel", "status", Fields({{"contract_version", "1.0"}}), 0,
       R"({"contract_version":"1.0","app":"corvinel","version":"1.0.0","service_state":"running"})"
       "\n"},
      {"another app id", "corvinel", "status", Fields({{"app", "saxel"}}), 0,
       R"({"contract_version":"1.1","app":"saxel","version":"1.0.0","service_state":"running"})"
       "\n"},
      {"a key removed, a number as version", "saxel", "status",
       Fields({{"storage_location", nullptr}, {"version", 7}, {"Extra", {1, 2}}}), 0,
       R"({"contract_version":"1.1","app":"saxel","version":7,"service_state":"running","Extra":[1,2]})"
       "\n"},
      {"a trailing value", "corvinel", "status", trailing, 0,
       R"({"contract_version":"1.1","app":"corvinel","version":"1.0.0","service_state":"running"})"
       "\n{}\n"},
      {"output replaced", "saxel", "version", replaced, 0, "  2.5.0-rc.1 \r\n"},
      {"exactly 4096 bytes", "saxel", "version", exactly_4096, 0, std::string(4096, '7')},
      {"filler after the output", "saxel", "version", filler, 0, "1.0.0xxx"},
  };
  for (const auto& c : cases) {
    auto exe = Install(c.app);
    // A new fixture for each case replaces the whole file, so no answer of an earlier case
    // remains.
    Fixture f;
    f.verbs[c.verb] = c.answer;
    Write(f);
    std::vector<std::string> args = {c.verb};
    // By default a bare "update" is a wrong command line and exits with 64, so this case passes a
    // complete one. The answer stored under "update" still applies, whatever version follows.
    if (c.verb == "update") args = {"update", "--to", "2.0.0"};
    auto run = Run(exe, args);
    EXPECT_EQ(run.exitCode, c.exit) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
}

// On a test machine's run, which names its console, a start that succeeded
// says so there, as the app has no window to show it by; nothing else does.
TEST_F(StandIn, OnATestMachineAStartSaysSoInTheConsole) {
  const fs::path console = dir_.path() / "console";
  struct Case {
    const char* app;
    const char* verb;
    int exit;
    const char* version;
    std::string said;  // followed by the process id and ")\n"; empty: nothing
  };
  // The cases vary the app and the version, then take a start that fails and a verb other than
  // start; the last two must leave the console empty.
  const Case cases[] = {
      {"saxel", "start", 0, "1.0.0", "run: saxel: started, version 1.0.0 (process "},
      {"corvinel", "start", 0, "2.1.0", "run: corvinel: started, version 2.1.0 (process "},
      {"corvinel", "start", 13, "1.0.0", ""},
      {"saxel", "version", 0, "1.0.0", ""},
  };
  ::setenv("QUORVANTIDE_TESTMACHINE_CONSOLE", console.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.verb);
    { std::ofstream(console, std::ios::trunc); }
    auto exe = Install(c.app);
    Fixture f;
    f.version = c.version;
    if (c.exit != 0) f.verbs[c.verb] = Exit(c.exit);
    Write(f);
    EXPECT_EQ(Run(exe, {c.verb}).exitCode, c.exit);
    // The console file was emptied before this run, so the text read here is this case's alone.
    std::ifstream in(console);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.said.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    // This must hold before the cut below: with the beginning and the ")\n" both present, the
    // length cannot wrap below zero. For saxel the beginning has 44 characters, so a text of 50
    // that ends in "4711)\n" leaves 50 - 44 - 2 = 4, the digits "4711".
    ASSERT_TRUE(text.starts_with(c.said) && text.ends_with(")\n")) << text;
    const std::string pid = text.substr(c.said.size(), text.size() - c.said.size() - 2);
    // Needed beside the next check, as an empty text has no character other than a digit either
    // and would pass it.
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << text;
  }
  ::unsetenv("QUORVANTIDE_TESTMACHINE_CONSOLE");
}

// A key may be the arguments joined by spaces. It wins over the bare verb, so "uninstall --purge"
// gives 13 while "uninstall" gives 11. "update --to 2.0.1" matches neither its own line nor a
// plain "update" and falls back to the default 0.
TEST_F(StandIn, AnAnswerForTheWholeCommandLineComesFirst) {
  auto exe = Install("saxel");
  Fixture f;
  f.verbs["uninstall --purge"] = Exit(13);
  f.verbs["uninstall"] = Exit(11);
  f.verbs["update --to 2.0.0"] = Exit(10);
  Write(f);
  EXPECT_EQ(Run(exe, {"uninstall", "--purge"}).exitCode, 13);
  EXPECT_EQ(Run(exe, {"uninstall"}).exitCode, 11);
  EXPECT_EQ(Run(exe, {"update", "--to", "2.0.0"}).exitCode, 10);
  EXPECT_EQ(Run(exe, {"update", "--to", "2.0.1"}).exitCode, 0);
}

TEST_F(StandIn, ItsRecordsReadAsTheContractSays) {
  auto exe = Install("saxel");
  Fixture f;
  f.version = "4.2.0";
  f.storageLocation = "/srv/ostrevale/saxel";
  Write(f);
  auto run = Run(exe, {"status"});
  auto status = contract::ParseStatus(run.output);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, (contract::Status{"1.1", "saxel", "4.2.0", "running"}));
  // The parsed status compared above carries four values and no storage location, so that one is
  // looked for in the raw output.
  EXPECT_NE(run.output.find(R"("storage_location":"/srv/ostrevale/saxel")"), std::string::npos) << run.output;

  // The version and storage location set before stay in f; only the state becomes one the parser
  // must refuse, as it accepts no other letter case.
  f.verbs["status"] = Fields({{"service_state", "Running"}});
  Write(f);
  auto odd = contract::ParseStatus(Run(exe, {"status"}).output);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), R"(invalid service_state "Running")");
}

// A broken fixture must not fall back to the defaults. Without any fixture this run would print
// 1.0.0 and exit with 0, so a test with a damaged fixture could pass for the wrong reason.
TEST_F(StandIn, AnUnreadableFixtureIsNoAnswer) {
  auto exe = Install("saxel");
  dir_.Write(std::string(kFixtureFile), "{\"verbs\":");
  auto run = Run(exe, {"version"});
  EXPECT_EQ(run.exitCode, 70);
  EXPECT_EQ(run.output, "verbappstandin: the fixture is not valid JSON\n");
}

// The values in child's braces are the kind, whether it holds the output, whether it forks twice,
// and its sleep in milliseconds.
struct ChildCase {
  const char* name;
  Child child;
};

TEST_F(StandIn, ChildrenAreLoggedWhereTheyWentBeforeTheVerbGoesOn) {
  // A child that holds the output keeps the pipe's write end open, and a reader that waits for the
  // end of the output would wait for it too. The two cases that do so therefore sleep for 0 ms.
  const ChildCase cases[] = {
      {"stays in the group", {Child::Kind::kStay, false, false, -1}},
      {"leaves the group", {Child::Kind::kLeaveGroup, false, false, -1}},
      {"starts a session", {Child::Kind::kNewSession, false, false, -1}},
      {"holds the output", {Child::Kind::kStay, true, false, 0}},
      {"double fork into a session", {Child::Kind::kNewSession, false, true, -1}},
      {"double fork holding the output", {Child::Kind::kLeaveGroup, true, true, 0}},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so its log holds exactly two entries, the verb's and the
    // child's.
    platform::testing::TempDir folder;
    auto copied = CopyProgram("saxel", folder.path());
    ASSERT_TRUE(copied) << copied.error().Message();
    const fs::path exe = *copied;
    EXPECT_EQ(exe, folder / "saxel.exe");
    Fixture f;
    f.verbs["uninstall"].children = {c.child};
    ASSERT_TRUE(WriteFixture(folder.path(), f));
    auto run = platform::RunProcess(context::Context::Background(), exe, {"uninstall"});
    ASSERT_TRUE(run) << c.name << ": " << run.error().Message();
    EXPECT_EQ(run->exitCode, 0) << c.name;

    auto calls = ReadCalls(folder.path());
    ASSERT_TRUE(calls) << c.name;
    ASSERT_EQ(calls->size(), 2u) << c.name;
    // The child's entry is there as soon as the verb has ended, without any wait, and always comes
    // second.
    const Call& verb = (*calls)[0];
    const Call& child = (*calls)[1];
    EXPECT_EQ(verb.role, "verb") << c.name;
    EXPECT_EQ(child.role, "child") << c.name;
    EXPECT_NE(child.pid, verb.pid) << c.name;
    EXPECT_EQ(child.doubleFork, c.child.doubleFork) << c.name;
    EXPECT_EQ(child.holdOutput, c.child.holdOutput) << c.name;
    // Both sides are truth values that must agree: the verb is the parent just when there was no
    // second fork. After a double fork the process in between is the one that started the child.
    EXPECT_EQ(child.ppid == verb.pid, !c.child.doubleFork) << c.name;
    EXPECT_EQ(child.stdoutKind, c.child.holdOutput ? "pipe" : "null") << c.name;
    // The ids tell where the child went. Staying keeps the verb's group and session; leaving the
    // group makes the child lead its own group in the same session; a new session makes it lead
    // both, so pgid and sid equal its pid.
    switch (c.child.kind) {
      case Child::Kind::kStay:
        EXPECT_EQ(child.kind, "stay") << c.name;
        EXPECT_EQ(child.pgid, verb.pgid) << c.name;
        EXPECT_EQ(child.sid, verb.sid) << c.name;
        break;
      case Child::Kind::kLeaveGroup:
        EXPECT_EQ(child.kind, "leave_group") << c.name;
        EXPECT_EQ(child.pgid, child.pid) << c.name;
        EXPECT_EQ(child.sid, verb.sid) << c.name;
        break;
      case Child::Kind::kNewSession:
        EXPECT_EQ(child.kind, "new_session") << c.name;
        EXPECT_EQ(child.pgid, child.pid) << c.name;
        EXPECT_EQ(child.sid, child.pid) << c.name;
        break;
    }
    // TearDown reads only the log in dir_, so the children logged in this folder must be ended
    // here, before the folder goes.
    KillRunning(*calls);
    auto gone = WaitAllGone(*calls);
    EXPECT_TRUE(gone) << c.name << ": " << gone.error().Message();
  }
}

// Started with a pipe of our own, so the test decides when its reader goes.
struct Spawned {
  // -1 in both fields means that nothing was started.
  pid_t pid = -1;
  int out = -1;
};
Spawned Spawn(const fs::path& exe, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child. If the child held it, the pipe would still have
  // a reader after the test closed its own, and SIGPIPE would never come.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry the close-on-exec flag, so the child keeps it as its
  // standard output while both original ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of all, which must be complete before this loop, as growing it
  // later could move them. The list begins with the program's own path and ends with a null
  // pointer.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and 0 on success. The parent's write end is closed
  // either way, or a read would never see the end of the output after the child has gone.
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }
  // The caller now owns both: it must close the read end and wait for the process.
  return {pid, fds[0]};
}

TEST_F(StandIn, EndlessOutputGoesOnUntilItsReaderGoes) {
  auto exe = Install("saxel");
  Fixture f;
  f.verbs["uninstall"].endless = true;
  Write(f);
  auto s = Spawn(exe, {"uninstall"});
  ASSERT_GT(s.pid, 0);
  std::size_t total = 0;
  char buf[65536];
  // 8 << 20 is 8388608 bytes, twice what Run would allow, so the verb must go on writing while it
  // is being read. A read of 0 would mean that the output had ended.
  while (total < (std::size_t{8} << 20)) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    ASSERT_GT(n, 0) << "the output ended after " << total << " bytes";
    total += static_cast<std::size_t>(n);
  }
  ::close(s.out);
  int status = 0;
  ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
  // Once the only read end is closed, the next write raises SIGPIPE. Ending by that signal, not by
  // an exit code, shows that the verb was still writing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST_F(StandIn, AHangingVerbRunsOnAfterItsAnswer) {
  auto exe = Install("corvinel");
  Fixture f;
  f.verbs["start"].hang = true;
  f.verbs["start"].output = "started\n";
  Write(f);
  auto s = Spawn(exe, {"start"});
  // This must stop the test before the kill below: with a pid of -1, kill would signal every
  // process this user may signal.
  ASSERT_GT(s.pid, 0);
  char buf[16] = {};
  // "started\n" has 8 bytes. The read blocks until the answer arrives, so the look at the process
  // that follows happens after the answer.
  ASSERT_EQ(::read(s.out, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "started\n");
  // With WNOHANG, waitpid gives 0 as long as the child has not ended. Had it ended, its pid would
  // come back.
  EXPECT_EQ(::waitpid(s.pid, nullptr, WNOHANG), 0) << "it ended by itself";
  ::kill(s.pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(s.out);
}

TEST_F(StandIn, AFixtureReadsBackAsWritten) {
  Fixture f;
  f.version = "3.1.4";
  f.storageLocation = "/data/saxel";
  Answer a;
  a.exitCode = 13;
  a.output = "x";
  a.statusFields = {{"app", "corvinel"}};
  a.trailing = "tail";
  a.filler = 9;
  a.endless = true;
  a.sleepMs = 250;
  a.hang = true;
  // The first child sets each value, the second is left at its defaults, so both a full and an
  // empty entry make the round trip.
  a.children = {{Child::Kind::kNewSession, true, true, 1500}, {}};
  f.verbs["status"] = a;
  Write(f);
  auto back = ReadFixture(dir_.path());
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing both sides through ToJSON would miss a value that ToJSON itself leaves out.
  EXPECT_EQ(ToJSON(*back), ToJSON(f));
  // The literal text closes that gap for a child: it fixes the key names and the spelling of the
  // kind as they stand in the file.
  EXPECT_EQ(ToJSON(*back)["verbs"]["status"]["children"][0],
            nlohmann::json::parse(R"({"kind":"new_session","hold_output":true,"double_fork":true,"sleep_ms":1500})"));
}

}  // namespace
}  // namespace verbappstandin
