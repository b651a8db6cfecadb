// The whole run on a machine under a temporary root, as root: a real
// signed package staged as the desktop program leaves it, the real lock,
// store, protected copy, exit wait (the PowerShell stand-in reading /proc)
// and msiexec (the stand-in, or a program that ends with a chosen code),
// and the program started again as the user pkexec names. Only the
// package check trusts the test's own signing authority, in-process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "appupdate/successstore.h"
#include "appupdate/updateerrors.h"
#include "flow/flow.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"
#include "platformsteps/replacement_lock.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"
#include "zevkoinstall/nativepowershell.h"

namespace updaterflow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";
// Both packages carry this code, also in their upgrade rows, so that 2.0.0 replaces 1.4.0 instead
// of being installed beside it.
constexpr const char* kUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";

// A file that cannot be read gives an empty string, which then fails the caller's parse or search.
std::string ReadAll(const fs::path& p) {
  return platform::testing::ReadWholeFile(p).value_or("");
}

// The mode is set by chmod because a stream creates its file under the umask and leaves the mode
// of an existing file alone.
void Write(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// The two signed packages are built once per suite; each test gets its own machine folder, key
// pair and staged transaction, with release 1.4.0 already installed. A test picks how msiexec
// ends, runs the updater with Platform() and then compares states_, starts_ and the line the
// started program wrote.
class UpdaterOnAMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root both pointers stay null, which the deletes in TearDownTestSuite accept, and
    // SetUp skips each test.
    if (::geteuid() != 0) return;
    // The folder is opened to 0755 because the started program runs as user 65534 and must reach
    // the report in it. UpdaterKilled is a suite of its own and runs this again for a new pair.
    suite_ = new platform::testing::TempDir();
    ::chmod(suite_->path().c_str(), 0755);
    authority_ = msifixture::Authority::Create().value().release();
    // Each release of the program says which it is, as whom, once started.
    for (auto [version, name] : {std::pair{"1.4.0", "a.msi"}, std::pair{"2.0.0", "b.msi"}}) {
      // The installed program is a shell script: release 2.0.0 started as user 65534 writes "2.0.0
      // 65534" to the report.
      msifixture::Package p{.ProductName = "Quorvantide",
                            .Version = version,
                            .UpgradeCode = kUpgradeCode,
                            .UpgradeRows = {kUpgradeCode},
                            .Files = {{"Quorvantide.exe", std::string("#!/bin/sh\necho \"") + version +
                                                              " $(id -u)\" > '" + Report().string() + "'\n"}}};
      ASSERT_TRUE(authority_->BuildSigned(p, *suite_ / name));
    }
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete suite_;
  }
  // The path is written into the packages' scripts, so it is the same for the whole suite and
  // SetUp makes the FIFO anew for each test.
  static fs::path Report() { return *suite_ / "started"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the updater runs as root";
    ::chmod(dir_.path().c_str(), 0755);
    machine_ = dir_ / "machine";
    system_ = machine_ / "usr/lib/quorvantide/system";
    fs::create_directories(system_ / "WindowsPowerShell/v1.0");
    // Only PowerShell is linked here; each test puts its own msiexec beside it.
    fs::create_symlink(fs::path(QV_SYSTEM_DIR) / "WindowsPowerShell/v1.0/powershell.exe",
                       system_ / "WindowsPowerShell/v1.0/powershell.exe");
    fs::create_directories(machine_ / "var/lib");
    fs::create_directories(machine_ / "opt/Ostrevale");
    ::setenv("QUORVANTIDE_MACHINE_ROOT", machine_.c_str(), 1);
    ::unlink(Report().c_str());
    // The old FIFO is unlinked first, since mkfifo fails on an existing name. The chmod after it
    // undoes the umask, as the writer is another user.
    ASSERT_EQ(::mkfifo(Report().c_str(), 0666), 0);
    ::chmod(Report().c_str(), 0666);
    // A nonblocking open for reading succeeds with no writer yet, and holding this end open lets
    // the program's open for writing go through without waiting for a reader.
    report_ = ::open(Report().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(report_, 0);

    // Release A is installed, by the msiexec stand-in.
    auto installed = platform::RunProcess(context::Context::Background(), fs::path(QV_SYSTEM_DIR) / "msiexec.exe",
                                          {"/i", (*suite_ / "a.msi").string(), "/qn"}, {.windowsExitCodes = true});
    ASSERT_TRUE(installed) << installed.error().Message();
    ASSERT_EQ(installed->exitCode, 0) << installed->output;

    // The seed signs the staged record and the public half is what trustAnchor returns, so only
    // this test's transaction proves itself.
    keys_ = crypto::GenerateEd25519().value();
    transactions_ = dir_ / "roaming/transactions";
    StageTransaction();
  }
  // The transaction the desktop program left: record and package, root's
  // own private files here (the loader trusts the effective user).
  void StageTransaction() {
    fs::create_directories(transactions_ / kID);
    for (auto p : {dir_ / "roaming", transactions_, transactions_ / kID}) ::chmod(p.c_str(), 0700);
    // The digest comes from the same bytes that are written as the artifact, and the signature
    // covers the digest's bytes, not the package.
    const std::string package = ReadAll(*suite_ / "b.msi");
    const crypto::Digest d = crypto::SHA256Of(package);
    Write(transactions_ / kID / "artifact.msi", package, 0600);
    Write(transactions_ / kID / "transaction.json",
          std::string("{\n  \"replacementRequested\": true,\n  \"schemaVersion\": 1,\n") +
              "  \"transactionID\": \"" + kID + "\",\n  \"installedVersion\": \"1.4.0\",\n" +
              "  \"targetVersion\": \"2.0.0\",\n  \"generation\": 3,\n" + "  \"artifactDigest\": \"" +
              crypto::DigestText(d) + "\",\n  \"artifactSignature\": \"" +
              crypto::EncodeHex(*crypto::SignEd25519(keys_.seed, crypto::DigestBytes(d))) + "\",\n" +
              "  \"artifactKind\": \"msi\",\n  \"stageFile\": \"artifact.msi\",\n  \"state\": \"verified\"\n}",
          0600);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when the FIFO was never opened.
    if (report_ >= 0) ::close(report_);
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  }

  // A code of 0 links the real installer program from QV_SYSTEM_DIR. Any other gives a script that
  // installs nothing and exits with the low eight bits, all a Linux exit status holds: 1603
  // becomes 67 and 3010 becomes 194.
  void Msiexec(int windowsCode) {
    // Without this, Write would follow a symlink from an earlier call and overwrite the program it
    // points to, and a second create_symlink would fail on the existing name.
    fs::remove(system_ / "msiexec.exe");
    if (windowsCode == 0) {
      fs::create_symlink(fs::path(QV_SYSTEM_DIR) / "msiexec.exe", system_ / "msiexec.exe");
    } else {
      Write(system_ / "msiexec.exe", "#!/bin/sh\nexit " + std::to_string(windowsCode % 256) + "\n", 0755);
    }
  }
  fs::path Updates() const { return machine_ / "var/lib/Ostrevale/Quorvantide/updates"; }

  // The real steps; the package check trusts the test authority, and every
  // published record and every start of the program is noted.
  FlowPlatform Platform() {
    auto run = [](const context::Context& ctx, const fs::path& program,
                  const std::vector<std::string>& args) -> errors::Result<std::string> {
      // PowerShell's work runs inside this process so that it can be given the test authority's CA
      // file; other programs go to the normal runner.
      if (program.filename() == "powershell.exe") {
        auto out = zevkoinstall::RunPowerShellNatively(ctx, args, {.caFile = authority_->caFile()});
        // A failure is typed as exit code 1, so the caller sees it as a command that ended badly.
        if (!out) return errors::Typed(updaterinstall::CommandExitCode{1}, out.error().Message());
        return out;
      }
      return updaterinstall::runWindowsCommand(ctx, program, args);
    };
    // As if 65534 had asked pkexec for the run.
    auto p = LinuxFlowPlatform(run, {}, 65534);
    p.transactionRoot = [this](std::string_view) -> errors::Result<fs::path> { return transactions_; };
    p.trustAnchor = [this]() -> errors::Result<std::string> { return keys_.public_key; };
    // The real function is copied out first; a wrapper that called p.stateRecorder would call
    // itself.
    auto recorder = p.stateRecorder;
    p.stateRecorder = [this, recorder]() -> errors::Result<StateRecorder> {
      auto r = TRY(recorder());
      // The capture is evaluated before the assignment, so the inner record is still the real one.
      r.record = [this, record = r.record](appupdate::Transaction* t, std::string_view next) -> errors::Result<void> {
        // A state that could not be published returns here and is never noted.
        TRY(record(t, next));
        appupdate::Transaction published;
        // Read back from the disk rather than taken from t, so states_ holds what a reader of the
        // result record would find.
        EXPECT_TRUE(appupdate::unmarshalStrict(ReadAll(Updates() / (std::string(kID) + ".json")), published));
        states_.push_back(published.state);
        return errors::Ok();
      };
      return r;
    };
    auto relaunch = p.relaunch;
    // Counts starts made before the installer exists; the wrapper around the installer's relaunch
    // below adds to the same counter, so starts_ covers both ways.
    p.relaunch = [this, relaunch](const context::Context& ctx) {
      ++starts_;
      return relaunch(ctx);
    };
    auto installer = p.installer;
    p.installer = [this, installer](const fs::path& log, std::function<errors::Result<void>()> unchanged) {
      auto made = installer(log, std::move(unchanged));
      made.relaunch = [this, real = made.relaunch](const context::Context& ctx, const fs::path& program) {
        ++starts_;
        return real(ctx, program);
      };
      return made;
    };
    return p;
  }
  // What the started program wrote; a generous deadline only ends a test
  // that would otherwise hang.
  std::string Started() {
    // Collects bytes until a newline, since one read may bring only part of the line.
    std::string line;
    pollfd p{report_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
      char buf[64];
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<std::size_t>(n));
      // Once the writer has closed, read gives 0; a line without its newline is then returned as
      // it is.
      if (n <= 0 && !line.empty()) break;
    }
    return line;
  }
  // Checks what a finished run must have cleared: the protected copy, temporary files and the
  // lock. The row only labels the messages.
  void ExpectNothingLeft(const char* row) {
    EXPECT_FALSE(fs::exists(machine_ / "opt/Ostrevale" / (std::string(".Quorvantide-update-") + kID + ".msi")))
        << row << ": the protected copy";
    std::error_code ec;
    // If the updates folder was never made, ec is set and the loop does not run, which fits a run
    // refused before it recorded anything.
    for (fs::directory_iterator it(Updates(), ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp")) << row << ": " << name;
      struct stat st {};
      // With lstat a symlink is judged by its own owner, not its target's.
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << row << ": " << name;
      if (name.ends_with(".msi.log")) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << row << ": the log is root's alone";
      }
    }
    // Taking the lock is the proof that the run released it, so a test that holds it itself must
    // close it before calling this.
    auto lock = platformsteps::AcquireReplacementLock();
    ASSERT_TRUE(lock) << row << ": the lock is free: " << lock.error().Message();
    EXPECT_TRUE(lock->Close());
  }

  static platform::testing::TempDir* suite_;
  static msifixture::Authority* authority_;
  platform::testing::TempDir dir_;
  fs::path machine_, system_, transactions_;
  crypto::Ed25519KeyPair keys_;
  int report_ = -1;
  // Published states in order. A forked updater appends to its own copy, so states reached in a
  // killed child do not show up here.
  std::vector<std::string> states_;
  // Raised before the real relaunch is called, so it counts attempts, including those that fail.
  int starts_ = 0;
};
platform::testing::TempDir* UpdaterOnAMachine::suite_ = nullptr;
msifixture::Authority* UpdaterOnAMachine::authority_ = nullptr;

TEST_F(UpdaterOnAMachine, InstallsAndStartsTheNewReleaseForTheUser) {
  Msiexec(0);
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(states_, (std::vector<std::string>{"replacing", "installed", "awaiting-confirmation"}));
  EXPECT_EQ(starts_, 1);
  // The new release reports the asking user's id, which shows it was not started as root.
  EXPECT_EQ(Started(), "2.0.0 65534\n");
  ExpectNothingLeft("success");
  EXPECT_NE(ReadAll(transactions_ / kID / "transaction.json").find("\"state\": \"verified\""), std::string::npos)
      << "the user's record is never written";
}

TEST_F(UpdaterOnAMachine, MsiexecFailingStartsTheInstalledReleaseAgain) {
  // The script exits with 67, yet the record below must hold 1603, so the run has to give back the
  // full Windows code.
  Msiexec(1603);
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "appupdate: replacement failed at msi-install");
  EXPECT_EQ(states_, (std::vector<std::string>{"replacing", "failed"}));
  appupdate::Transaction published;
  ASSERT_TRUE(appupdate::unmarshalStrict(ReadAll(Updates() / (std::string(kID) + ".json")), published));
  EXPECT_EQ(published.failureStage, "msi-install");
  EXPECT_EQ(published.failureCode, 1603);
  // Nothing was replaced, so the release that starts is still 1.4.0.
  EXPECT_EQ(Started(), "1.4.0 65534\n");
  ExpectNothingLeft("1603");
}

TEST_F(UpdaterOnAMachine, ARestartPendingStartsNothing) {
  // 3010 is Windows Installer's code for success with a restart needed, so the states are those of
  // a success.
  Msiexec(3010);
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(states_, (std::vector<std::string>{"replacing", "installed", "awaiting-confirmation"}));
  appupdate::Transaction published;
  ASSERT_TRUE(appupdate::unmarshalStrict(ReadAll(Updates() / (std::string(kID) + ".json")), published));
  EXPECT_TRUE(published.restartRequired);
  // The counter is checked instead of Started(), which would wait out its two-minute deadline for
  // a line that never comes.
  EXPECT_EQ(starts_, 0);
  ExpectNothingLeft("3010");
}

TEST_F(UpdaterOnAMachine, APackageChangedAfterItsDownloadIsRefusedBeforeTheLock) {
  Msiexec(0);
  // One flipped bit in the middle keeps the size but changes the digest, while transaction.json
  // still names the old one.
  auto package = ReadAll(transactions_ / kID / "artifact.msi");
  package[package.size() / 2] ^= 1;
  Write(transactions_ / kID / "artifact.msi", package, 0600);
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(errors::Is(ran.error(), appupdate::ErrArtifactUntrusted)) << ran.error().Message();
  EXPECT_TRUE(states_.empty());
  // The refusal comes from the load step, before the recorder is opened, so there is no record;
  // the installed release is started all the same.
  EXPECT_FALSE(fs::exists(Updates() / (std::string(kID) + ".json")));
  EXPECT_EQ(Started(), "1.4.0 65534\n");
  ExpectNothingLeft("changed package");
}

TEST_F(UpdaterOnAMachine, ASecondUpdaterEndsAtOnce) {
  Msiexec(0);
  // This test plays the first updater by holding the lock through the whole run.
  auto held = platformsteps::AcquireReplacementLock();
  ASSERT_TRUE(held) << held.error().Message();
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "quorvantide-updater: another replacement is active");
  EXPECT_TRUE(states_.empty());
  EXPECT_EQ(starts_, 0);
  // Released here because ExpectNothingLeft takes the lock itself.
  EXPECT_TRUE(held->Close());
  ExpectNothingLeft("second updater");
}

// The updater killed at one point of its run, in a child process: each
// point announces itself on a FIFO and waits there to be killed.
struct KillPoint {
  // Selects the branch in StoppingPlatform. "during msiexec" has none there, since the msiexec
  // script announces that point itself.
  const char* name;
  // What the user's next start reports, as the installed version it runs.
  const char* runningVersion;
  // Whether the next start is told of a finished update; otherwise it must get
  // ErrPreviousUpdateFailed.
  bool succeeded;
};

// Runs the updater in a forked child, kills it at the point named by the parameter, and then looks
// at the disk from the parent as the user's next start would.
class UpdaterKilled : public UpdaterOnAMachine, public ::testing::WithParamInterface<KillPoint> {
 protected:
  fs::path Announce() const { return dir_ / "announce"; }
  fs::path Release() const { return dir_ / "release"; }

  // In the child: tell the test where the run is, then wait for SIGKILL.
  void ReachedKillPoint() const {
    // Opening a FIFO for writing waits for a reader; RunUntilKilled opened its end before the
    // fork, so this goes through at once.
    int fd = ::open(Announce().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
    // pause returns after a handled signal, so the loop keeps the run from going on past the
    // point.
    for (;;) ::pause();
  }

  // Wraps one step of Platform() so that the run stops there; the other steps stay real.
  FlowPlatform StoppingPlatform(std::string_view point) {
    auto p = Platform();
    if (point == "before the lock") {
      // Stops before the real lock is asked for, so at the kill there is neither a lock nor a
      // result record.
      p.acquireLock = [this, real = p.acquireLock] {
        ReachedKillPoint();
        return real();
      };
    } else if (point == "after replacing") {
      p.stateRecorder = [this, real = p.stateRecorder]() -> errors::Result<StateRecorder> {
        auto r = TRY(real());
        r.record = [this, record = r.record](appupdate::Transaction* t, std::string_view next) -> errors::Result<void> {
          TRY(record(t, next));
          // Announced only after the real record returned, so "replacing" is already on the disk
          // when the kill comes.
          if (next == appupdate::stateReplacing) ReachedKillPoint();
          return errors::Ok();
        };
        return r;
      };
    } else if (point == "before the relaunch") {
      p.installer = [this, real = p.installer](const fs::path& log, std::function<errors::Result<void>()> unchanged) {
        auto made = real(log, std::move(unchanged));
        // By now "awaiting-confirmation" has been published and only the start of the program is
        // left undone.
        made.relaunch = [this, started = made.relaunch](const context::Context& ctx, const fs::path& program) {
          ReachedKillPoint();
          return started(ctx, program);
        };
        return made;
      };
    }
    return p;
  }

  // Runs the updater in a child until it announces the point, then kills it.
  void RunUntilKilled(std::string_view point) {
    ASSERT_EQ(::mkfifo(Announce().c_str(), 0600), 0);
    // Opened nonblocking and before the fork: a blocking open would wait for a child that does not
    // exist yet.
    int announced = ::open(Announce().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(announced, 0);
    // The parent closes its copy of the write end after the fork, leaving the child's to signal
    // that the child ended.
    int alive[2];
    ASSERT_EQ(::pipe2(alive, O_CLOEXEC), 0);
    // Built before the fork, so the child works on its own copy of the platform and of this
    // fixture.
    FlowPlatform platform = StoppingPlatform(point);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(alive[0]);
      (void)updaterflow::Run(context::Context::Background(), {kID}, platform);
      ::_exit(0);
    }
    ::close(alive[1]);
    // The child's end of the pipe closes when it ends: a run that finishes
    // without reaching the point fails the test instead of hanging it.
    pollfd fds[2] = {{announced, POLLIN, 0}, {alive[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, 120000);
    // Only data on the FIFO counts as reached; a timeout or the closed pipe alone leaves this
    // false.
    bool reached = ready > 0 && (fds[0].revents & POLLIN) != 0;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(announced);
    ::close(alive[0]);
    ASSERT_TRUE(reached) << point << ": the run ended before the point";
    // An updater that had already ended by itself would show an exit status here, not SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
  }
};

// Kills a run at one point, finishes the installation if it was running outside the updater, and
// then checks three things: the lock is free, the outcome is told exactly once, and a further run
// succeeds over whatever the killed one left.
TEST_P(UpdaterKilled, LeavesNothingThatHidesOrRepeatsItsOutcome) {
  const KillPoint& c = GetParam();
  pid_t service = -1;
  if (std::string_view(c.name) == "during msiexec") {
    // As Windows Installer's service does, the installation runs outside
    // the updater and goes on once the updater is killed: msiexec hands its
    // arguments to an installer process of the test's and waits; that
    // process runs the real msiexec stand-in on them once released, after
    // the kill.
    const fs::path request = dir_ / "request";
    // The arguments are written to a ".new" file and then renamed, so the request is never seen
    // half written. Only after that does the script announce the point, and its long sleep keeps
    // the updater waiting for msiexec until the kill.
    Write(system_ / "msiexec.exe",
          "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + request.string() + ".new'\nmv '" + request.string() +
              ".new' '" + request.string() + "'\necho x > '" + Announce().string() + "'\nexec sleep 600\n",
          0755);
    ASSERT_EQ(::mkfifo(Release().c_str(), 0600), 0);
    // The read waits until the test opens the release FIFO and ends with 90 if no line comes. The
    // saved arguments are then split into words, with set -f keeping the shell from expanding
    // wildcards in them, and the real msiexec replaces the shell.
    const std::string script = "read go < \"$1\" || exit 90\nset -f\nset -- \"$2\" $(cat \"$3\")\nexec \"$@\"\n";
    const std::string real = (fs::path(QV_SYSTEM_DIR) / "msiexec.exe").string();
    service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", Release().c_str(), real.c_str(), request.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  } else {
    Msiexec(0);
  }
  RunUntilKilled(c.name);
  // A failed ASSERT in RunUntilKilled leaves only that function, so the waiting installer process
  // has to be ended and reaped here.
  if (service > 0 && HasFatalFailure()) {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    return;
  }
  if (service > 0) {
    // The updater is gone; the installation it asked for ends now, whole.
    int release = ::open(Release().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    (void)!::write(release, "\n", 1);
    ::close(release);
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, 0), service);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the installation after the kill failed";
    auto products = platform::RelatedInstalledProducts(kUpgradeCode);
    ASSERT_TRUE(products) << products.error().Message();
    // Exactly one product means 1.4.0 was replaced and not left beside 2.0.0.
    ASSERT_EQ(products->size(), 1u);
    EXPECT_EQ(products->front().version, "2.0.0") << "the new version is installed whole";
  }

  auto lock = platformsteps::AcquireReplacementLock();
  ASSERT_TRUE(lock) << c.name << ": the lock is free: " << lock.error().Message();
  // Closed again because the second run below needs the lock.
  EXPECT_TRUE(lock->Close());

  // The user's next start tells what the record says, once.
  appupdate::FileSuccessStore store{transactions_, Updates()};
  // The expected answer follows the record, not the version that runs: killed during msiexec,
  // 2.0.0 is installed, but the record stopped at "replacing", so a failure is told.
  auto told = store.Consume(c.runningVersion);
  if (c.succeeded) {
    EXPECT_TRUE(told.found) << c.name;
    EXPECT_EQ(told.version, "2.0.0") << c.name;
    EXPECT_FALSE(told.error) << c.name << ": " << told.error->Message();
  } else {
    EXPECT_FALSE(told.found) << c.name;
    ASSERT_TRUE(told.error) << c.name;
    EXPECT_TRUE(errors::Is(*told.error, appupdate::ErrPreviousUpdateFailed)) << c.name << ": " << told.error->Message();
  }
  // The first call must have used up the outcome, so the user is not told again at each start.
  auto again = store.Consume(c.runningVersion);
  EXPECT_FALSE(again.found) << c.name;
  EXPECT_FALSE(again.error) << c.name << ": " << again.error->Message();

  // The user tries again: the next run is whole and leaves nothing behind.
  Msiexec(0);
  // Stages the same identifier again, so this run meets any record, log or protected copy the
  // killed one left under that name.
  StageTransaction();
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, Platform());
  ASSERT_TRUE(ran) << c.name << ": " << ran.error().Message();
  // Holds only the second run's states, since the killed run noted its own in the child.
  EXPECT_EQ(states_, (std::vector<std::string>{"replacing", "installed", "awaiting-confirmation"})) << c.name;
  EXPECT_EQ(Started(), "2.0.0 65534\n") << c.name;
  ExpectNothingLeft(c.name);
}

INSTANTIATE_TEST_SUITE_P(Points, UpdaterKilled,
                         ::testing::Values(KillPoint{"before the lock", "1.4.0", false},
                                           KillPoint{"after replacing", "1.4.0", false},
                                           // The installation ended after the kill: the new
                                           // version runs, unconfirmed by the updater.
                                           KillPoint{"during msiexec", "2.0.0", false},
                                           KillPoint{"before the relaunch", "2.0.0", true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the spaces are dropped: "after replacing" becomes
                           // "afterreplacing".
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (ch != ' ') name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace updaterflow
