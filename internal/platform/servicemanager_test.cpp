/*
 * Drives the service manager with real processes: a shell script stands as the service's program,
 * and the known folders point into a temporary folder so that the records land there. A test
 * registers a record, starts it, waits for the file the script writes, and then looks at the
 * process, the record or what StopService left alive. Waiting for that file matters, since
 * StartService can return before the script has set its traps or written anything. Some tests need
 * root and are skipped or shortened without it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"
#include "testsupport/processes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

bool Alive(std::uint32_t pid) { return testsupport::Running(static_cast<pid_t>(pid)); }

// Polls every 10 ms, because a detached service is no child of the test and cannot be waited for
// with waitpid. The condition is tried before the time is looked at, so it runs at least once even
// with a limit of zero.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = root_.path();
    // Every known folder resolves to the temporary folder, and the table in force before is kept
    // for TearDown.
    previous_ = SetKnownFolders([root](KnownFolder) -> errors::Result<std::filesystem::path> { return root; });
    // The service writes its account to the file named by its argument,
    // then waits; "term" makes it ignore SIGTERM.
    program_ = root / "service.exe";
    // The account file is written under another name and moved into place, so once it exists it is
    // complete. "child" starts a background process that ignores SIGTERM and writes its process id
    // to "$1.child" first, so that file is there too by then. As a script, the program shows up in
    // /proc as its interpreter, and RunsProgram has to find it by the first argument.
    root_.Write("service.exe",
                "#!/bin/sh\n"
                "[ \"$2\" = term ] && trap '' TERM\n"
                "[ \"$2\" = child ] && { (trap '' TERM; while :; do sleep 0.1; done) & echo $! > \"$1.child\"; }\n"
                "{ id -u; echo \"$QUORVANTIDE_MACHINE_ROOT$QUORVANTIDE_SECRET\"; } > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n"
                "while :; do sleep 0.1; done\n");
    ::chmod(program_.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
  }
  void TearDown() override {
    // Reads the record while the folders still point at the temporary folder, so this must come
    // before the old table is put back. An id of 0 is passed over: kill with 0 would signal the
    // test's own process group.
    if (auto r = ReadServiceRecord("Svc"); r && r->process_id != 0) ::kill(static_cast<pid_t>(r->process_id), SIGKILL);
    SetKnownFolders(previous_);
  }
  // A stopped record without a process id; tests that need another state or program change the
  // fields afterwards.
  ServiceRecord Record(std::string startName, std::vector<std::string> args) {
    return {"Svc", std::move(startName), kServiceStopped, 0, program_.string(), std::move(args)};
  }

  testing::TempDir root_;
  KnownFolderTable previous_;
  std::filesystem::path program_;
};

TEST_F(ServiceManagerTest, StartsDetachedUnderItsAccountAndStops) {
  // A folder the service's account may write to.
  std::filesystem::create_directory(root_ / "out");
  ::chmod((root_ / "out").c_str(), 0777);
  auto out = root_ / "out" / "account";
  bool elevated = ::geteuid() == 0;
  ::setenv("QUORVANTIDE_MACHINE_ROOT", "/machine/root", 1);
  ::setenv("QUORVANTIDE_SECRET", "-not-for-the-service", 1);
  // As root the service runs under "nobody", the part after the backslash; otherwise the start
  // name is not looked at and the test's own account is expected.
  ASSERT_TRUE(RegisterService(Record(elevated ? ".\\nobody" : "", {out.string()})));
  // The variables are set around the start alone and cleared before the first assertion that could
  // leave the test, so that later tests do not inherit them.
  auto pid = StartService("Svc");
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  ::unsetenv("QUORVANTIDE_SECRET");
  ASSERT_TRUE(pid) << pid.error().Message();
  auto record = ReadServiceRecord("Svc").value();
  EXPECT_EQ(record.state, kServiceRunning);
  EXPECT_EQ(record.process_id, *pid);
  EXPECT_EQ(record.binary_path, program_.string()) << "the program stays recorded";

  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
  // The script prints both variables joined on one line. A leaked secret would make the second
  // line "/machine/root-not-for-the-service". 65534 is the expected uid of "nobody".
  EXPECT_EQ(root_.Read("out/account"), (elevated ? "65534" : std::to_string(::geteuid())) + "\n/machine/root\n")
      << "its account, and of our environment only the machine root";
  auto stat = testsupport::Process(static_cast<pid_t>(*pid)).value();
  EXPECT_NE(stat.parent, ::getpid()) << "not our child";
  EXPECT_NE(stat.session, ::getsid(0)) << "a session of its own";
  EXPECT_NE(stat.group, ::getpgrp());

  // The record says running and its process still runs the program, so a second start is refused.
  auto again = StartService("Svc");
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasWindowsErrorCode(again.error(), kErrorServiceAlreadyRunning));

  ASSERT_TRUE(StopService("Svc"));
  EXPECT_TRUE(WaitFor([&] { return !Alive(*pid); }));
  record = ReadServiceRecord("Svc").value();
  EXPECT_EQ(record.state, kServiceStopped);
  EXPECT_EQ(record.process_id, 0u);
  // With no process id recorded, StopService skips the signals and only records the stopped state
  // again.
  EXPECT_TRUE(StopService("Svc")) << "stopping a stopped service is no error";
}

TEST_F(ServiceManagerTest, AServiceThatIgnoresTheRequestIsKilledAfterTheGrace) {
  auto out = root_ / "account";
  ASSERT_TRUE(RegisterService(Record("", {out.string(), "term"})));
  auto pid = StartService("Svc").value();
  // The trap is set before this file is written. Without the wait, SIGTERM could arrive first and
  // end the script at once, and the check on the grace period would fail.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopService("Svc", 300ms));
  // The script never ends on SIGTERM, so a shorter time would mean that SIGKILL was sent without
  // waiting out the grace period.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
}

// A machine root that this process refused is no root for its service
// either: the service is not started with the variable as it was given.
TEST_F(ServiceManagerTest, AMachineRootRefusedHereIsNotHandedToTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine root is judged as root";
  std::filesystem::create_directories(root_ / "users/machine");
  // The parent of the machine root now belongs to another account, which is what makes the root
  // one to refuse for a process running as root.
  ASSERT_EQ(::chown((root_ / "users").c_str(), 65534, 65534), 0);
  auto out = root_ / "account";
  ASSERT_TRUE(RegisterService(Record("", {out.string()})));
  ::setenv("QUORVANTIDE_MACHINE_ROOT", (root_ / "users/machine").c_str(), 1);
  auto pid = StartService("Svc");
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  ASSERT_FALSE(pid) << "started as " << *pid;
  // StartService asks MachineRoot before it starts the program and passes its error on, so the
  // message names the variable and the script never writes its file.
  EXPECT_NE(pid.error().Message().find("QUORVANTIDE_MACHINE_ROOT"), std::string::npos) << pid.error().Message();
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A child the service started (that ignores the request to end) goes with
// the service: it would keep running as the service's account from a
// program that may be removed next.
TEST_F(ServiceManagerTest, StoppingAServiceEndsItsProcessGroup) {
  auto out = root_ / "account";
  ASSERT_TRUE(RegisterService(Record("", {out.string(), "child"})));
  auto pid = StartService("Svc").value();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
  // The child's id is written before the account file appears, so it can be read without another
  // wait.
  const auto child = static_cast<std::uint32_t>(std::stoul(root_.Read("account.child")));
  ASSERT_TRUE(Alive(child));
  EXPECT_EQ(testsupport::Process(static_cast<pid_t>(child)).value().group, static_cast<pid_t>(pid))
      << "the child is in the service's group";
  // The service itself ends on SIGTERM, but the child ignores it. Only the SIGKILL that
  // StopService sends to the whole group after the leader's end reaches the child.
  ASSERT_TRUE(StopService("Svc", 300ms));
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
  EXPECT_TRUE(WaitFor([&] { return !Alive(child); })) << "the service's child still runs";
  // Cleans up when the expectation above failed: the record no longer holds a process id, and
  // TearDown would not know of the child in any case.
  if (Alive(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
}

// The record claims that a running sleep process is the service. Neither its executable nor its
// first argument is the script, so RunsProgram says no and StopService sends no signal.
TEST_F(ServiceManagerTest, AReusedProcessIdIsNeverSignalled) {
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  auto record = Record("", {});
  record.state = kServiceRunning;
  record.process_id = static_cast<std::uint32_t>(other);
  ASSERT_TRUE(RegisterService(record));
  ASSERT_TRUE(StopService("Svc", 100ms));
  EXPECT_TRUE(Alive(static_cast<std::uint32_t>(other))) << "another program's process is left alone";
  // The record is still set to stopped, though nothing was signalled: the service it describes is
  // not running.
  EXPECT_EQ(ReadServiceRecord("Svc").value().state, kServiceStopped);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(ServiceManagerTest, StartFailures) {
  // The record leaves out the program, which StartService refuses before it looks at accounts or
  // processes.
  ASSERT_TRUE(RegisterService({"Svc", "", kServiceStopped, 0}));
  auto noProgram = StartService("Svc");
  ASSERT_FALSE(noProgram);
  EXPECT_TRUE(HasWindowsErrorCode(noProgram.error(), kErrorServiceRequestTimeout));

  auto missing = Record("", {});
  missing.binary_path = (root_ / "absent.exe").string();
  ASSERT_TRUE(RegisterService(missing));
  auto notStarted = StartService("Svc");
  ASSERT_FALSE(notStarted);
  EXPECT_TRUE(HasWindowsErrorCode(notStarted.error(), kErrorServiceRequestTimeout));
  // StartService joins its own error with the one from the detached start, so both the Windows
  // code and the missing file can be found in it.
  EXPECT_TRUE(errors::Is(notStarted.error(), ErrNotExist)) << notStarted.error().Message();
  // The running state is written only after a successful start, so a failed one leaves the record
  // as it was.
  EXPECT_EQ(ReadServiceRecord("Svc").value().state, kServiceStopped);

  // Without root the start name is never resolved, and this record would simply start.
  if (::geteuid() == 0) {
    ASSERT_TRUE(RegisterService(Record(".\\no-such-account-here", {})));
    auto logon = StartService("Svc");
    ASSERT_FALSE(logon);
    EXPECT_TRUE(HasWindowsErrorCode(logon.error(), kErrorServiceLogonFailed));
  }
  auto unknown = StartService("Unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrServiceDoesNotExist));
}

TEST_F(ServiceManagerTest, RecordsWithAndWithoutAProgramReadBack) {
  // The process id is mere data here; this test starts and signals nothing.
  ServiceRecord bare{"Svc", ".\\alice", kServiceRunning, 7};
  ASSERT_TRUE(RegisterService(bare));
  EXPECT_EQ(ReadServiceRecord("Svc").value(), bare);
  // Four backslashes in this literal are two in the file, which JSON reads as the single one in
  // .\alice.
  EXPECT_EQ(root_.Read("quorvantide-machine/services/Svc.json"),
            "{\"name\":\"Svc\",\"start_name\":\".\\\\alice\",\"state\":4,\"process_id\":7}\n")
      << "a record without a program keeps its bytes";
  // "a b" must come back as one argument, not split at the space.
  auto full = Record("LocalSystem", {"--script", "a b"});
  ASSERT_TRUE(RegisterService(full));
  EXPECT_EQ(ReadServiceRecord("Svc").value(), full);
}

// A facility folder another account could change (its own, or one it may
// write) holds records that account wrote: root would run the program it
// names as the start name it names, and signal the process it names. Such
// a folder is refused before a record in it is read or written.
TEST_F(ServiceManagerTest, AFacilityFolderAnotherAccountCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  struct Case {
    const char* name;
    const char* folder;  // below the machine root
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"the services folder owned by another account", "quorvantide-machine/services", 65534, 0755},
      {"the machine state folder owned by another account", "quorvantide-machine", 65534, 0755},
      {"the services folder writable by every account", "quorvantide-machine/services", 0, 0777},
      {"the machine state folder writable by every account, sticky", "quorvantide-machine", 0, 01777},
  };
  for (const auto& c : cases) {
    // Each round starts from a fresh folder; the owner or mode left by the last one would have
    // RegisterService refused.
    std::filesystem::remove_all(root_ / "quorvantide-machine");
    pid_t other = ::fork();
    if (other == 0) {
      ::execl("/bin/sleep", "sleep", "30", nullptr);
      ::_exit(127);
    }
    auto record = Record("LocalSystem", {(root_ / "ran").string()});
    record.state = kServiceRunning;
    record.process_id = static_cast<std::uint32_t>(other);
    // The record matches the forked process in state, id and program, so StopService would really
    // end it if it read the record. That makes the Alive check below meaningful.
    record.binary_path = "/bin/sleep";
    // Registered while the folder is still acceptable, since the changes below make registering
    // fail as well.
    ASSERT_TRUE(RegisterService(record)) << c.name;
    ASSERT_EQ(::chown((root_ / c.folder).c_str(), c.owner, c.owner), 0) << c.name;
    ASSERT_EQ(::chmod((root_ / c.folder).c_str(), c.mode), 0) << c.name;

    auto refused = [&](const errors::Error& error) {
      // Both the kind of error and the folder in its message must fit, so a failure for some other
      // reason does not pass.
      return errors::Is(error, ErrUnsafeFolder) &&
             error.Message().find((root_ / c.folder).string()) != std::string::npos;
    };
    auto read = ReadServiceRecord("Svc");
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(refused(read.error())) << c.name << ": " << read.error().Message();
    auto stopped = StopService("Svc", 100ms);
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_TRUE(refused(stopped.error())) << c.name << ": " << stopped.error().Message();
    EXPECT_TRUE(Alive(static_cast<std::uint32_t>(other))) << c.name << ": the process the record names was signalled";
    auto started = StartService("Svc");
    ASSERT_FALSE(started) << c.name << ": started as " << *started;
    EXPECT_TRUE(refused(started.error())) << c.name << ": " << started.error().Message();
    for (auto error : {RegisterService(Record("", {})).error(), DeleteService("Svc").error(),
                       RegisteredServices().error()}) {
      EXPECT_TRUE(refused(error)) << c.name << ": " << error.Message();
    }
    // Looks at the disk directly, because reading through the service functions is refused; the
    // refused deletion must have left the record in place.
    EXPECT_TRUE(std::filesystem::exists(root_ / "quorvantide-machine/services/Svc.json")) << c.name;
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  std::filesystem::remove_all(root_ / "quorvantide-machine");
}

// What is started is the record the caller registered: a record put under
// its name since then is not read in its place.
TEST_F(ServiceManagerTest, StartingARecordRunsThatRecord) {
  auto record = Record("", {(root_ / "registered").string()});
  ASSERT_TRUE(RegisterService(record));
  // Same name, so this replaces the first record on disk, while the copy in record keeps the old
  // arguments.
  ASSERT_TRUE(RegisterService(Record("", {(root_ / "put-since").string()})));
  auto pid = StartService(record);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(root_ / "registered"); }));
  EXPECT_FALSE(std::filesystem::exists(root_ / "put-since"));
  auto now = ReadServiceRecord("Svc").value();
  // The start writes back the record it was given, so the arguments put there since are replaced
  // too.
  EXPECT_EQ(now.arguments, record.arguments);
  EXPECT_EQ(now.state, kServiceRunning);
  EXPECT_EQ(now.process_id, *pid);
  ASSERT_TRUE(StopService("Svc", 300ms));
}

}  // namespace
}  // namespace platform
