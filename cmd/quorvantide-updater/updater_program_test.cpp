// The updater program started by hand, as root, with arguments that are no
// transaction of a signed-in user: the error on standard error, exit 1,
// and nothing on the machine changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pwd.h>

#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/ownpasswd.h"
#include "platform/testing/wholefile.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

class HandStartedUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the updater runs as root";
    ::chmod(dir_.path().c_str(), 0755);
    machine_ = dir_ / "machine";
    // A signed-in user whose profile holds nothing, and another user, not
    // signed in, who holds a transaction.
    Write(machine_ / "run/systemd/sessions/3", "UID=65534\nUSER=nobody\nCLASS=user\nTYPE=x11\nDISPLAY=:5\n");
    Write(machine_ / "home/other/.config/Ostrevale/Quorvantide/updates/transactions" / kID / "transaction.json", "{}");
    fs::create_directories(machine_ / "opt/Ostrevale/Quorvantide");
    fs::create_directories(machine_ / "var/lib");
    report_ = dir_ / "relaunched";
    ASSERT_EQ(::mkfifo(report_.c_str(), 0666), 0);
    ::chmod(report_.c_str(), 0666);
    Write(machine_ / "opt/Ostrevale/Quorvantide/Quorvantide.exe",
          "#!/bin/sh\necho \"$(id -u) $DISPLAY\" > '" + report_.string() + "'\n", 0755);
  }
  void Write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }
  // Every entry below the machine root, with what a change would move.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(machine_)) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      tree[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return tree;
  }
  // The test machine's updater, unless another program is given; as
  // nobody through setpriv when asked.
  platform::ProcessResult Start(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                const std::string& updater = QV_UPDATER_PATH, bool asNobody = false,
                                std::optional<uid_t> askedBy = std::nullopt) {
    env.push_back("QUORVANTIDE_MACHINE_ROOT=" + machine_.string());
    env.push_back("PATH=/usr/bin:/bin");
    std::string program = updater;
    std::vector<std::string> argv = args;
    if (asNobody) {
      argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", updater});
      program = "/usr/bin/setpriv";
    }
    auto start = [&] {
      return platform::RunProcess(context::Context::Background(), program, argv,
                                  {.env = env, .capture = platform::ProcessOptions::Capture::kBothStreams});
    };
    errors::Result<platform::ProcessResult> run = errors::New("not run");
    if (askedBy) {
      // As pkexec leaves it: the updater (root) the child of a process
      // whose real user is the one who asked. Credentials are a thread's
      // own to the kernel, and the runner's process that the updater is the
      // child of is made from this thread.
      std::thread asker([&] {
        if (::syscall(SYS_setresuid, *askedBy, -1, -1) != 0) return;
        run = start();
      });
      asker.join();
    } else {
      run = start();
    }
    EXPECT_TRUE(run) << run.error().Message();
    return run ? *run : platform::ProcessResult{};
  }
  platform::testing::TempDir dir_;
  fs::path machine_, report_;
};

TEST_F(HandStartedUpdater, HostileArgumentsFailAndTouchNothing) {
  const std::string kUnavailable =
      "quorvantide-updater: desktop user transaction is unavailable\n"
      "appupdate: relaunch Quorvantide: quorvantide-updater: no desktop user to start Quorvantide for\n";
  const std::string kOne = "quorvantide-updater: exactly one transaction identifier is required\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"none", {}, kOne},
      {"two", {kID, kID}, kOne},
      {"31 characters", {"0123456789abcdef0123456789abcde"}, kUnavailable},
      {"33 characters", {"0123456789abcdef0123456789abcdef0"}, kUnavailable},
      {"upper case", {"0123456789ABCDEF0123456789ABCDEF"}, kUnavailable},
      {"a path upwards", {"../../../../../../home/other/abcd"}, kUnavailable},
      {"an absolute path", {"/home/other/.config/Ostrevale/x/y"}, kUnavailable},
      {"another user's identifier", {kID}, kUnavailable},
  };
  auto before = Tree();
  for (const auto& c : cases) {
    auto run = Start(c.args);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.output, c.error) << c.name;
  }
  EXPECT_EQ(Tree(), before) << "the updater changed the machine";
}

TEST_F(HandStartedUpdater, AnIdentifierOfAnotherFormIsUnavailableWhateverTheSessionsSay) {
  // Sessions that cannot be read decide only for a well-formed identifier.
  fs::remove_all(machine_ / "run/systemd/sessions");
  Write(machine_ / "run/systemd/sessions", "not a folder");
  const std::string kRelaunch =
      "appupdate: relaunch Quorvantide: quorvantide-updater: no desktop user to start Quorvantide for\n";
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"0123456789ABCDEF0123456789ABCDEF", "quorvantide-updater: desktop user transaction is unavailable\n" + kRelaunch},
      {"../../../../../../home/other/abcd", "quorvantide-updater: desktop user transaction is unavailable\n" + kRelaunch},
      {kID, "quorvantide-updater: cannot inspect desktop sessions\n" + kRelaunch},
  };
  auto before = Tree();
  for (const auto& c : cases) {
    auto run = Start({c.id});
    EXPECT_EQ(run.exitCode, 1) << c.id;
    EXPECT_EQ(run.output, c.error) << c.id;
  }
  EXPECT_EQ(Tree(), before);
}

// The machine root moves the folders whose programs the updater runs as
// root: the production updater honours it only when it is not elevated; a
// start as root that kept the caller's environment reads the machine's own
// sessions, never the ones the caller laid out.
TEST_F(HandStartedUpdater, TheProductionUpdaterAsRootIgnoresTheMachineRootVariable) {
  fs::remove_all(machine_ / "run/systemd/sessions");
  Write(machine_ / "run/systemd/sessions", "not a folder");
  const std::string kFromTheVariable = "quorvantide-updater: cannot inspect desktop sessions";
  const struct {
    const char* name;
    std::string updater;
    bool asNobody;
    bool movedByTheVariable;
  } cases[] = {
      {"production, as root", QV_PRODUCTION_UPDATER_PATH, false, false},
      {"production, as an ordinary user", QV_PRODUCTION_UPDATER_PATH, true, true},
      {"test machine's, as root", QV_UPDATER_PATH, false, true},
  };
  auto before = Tree();
  for (const auto& c : cases) {
    auto run = Start({kID}, {}, c.updater, c.asNobody);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    const std::string first = run.output.substr(0, run.output.find('\n'));
    if (c.movedByTheVariable) {
      EXPECT_EQ(first, kFromTheVariable) << c.name;
    } else {
      EXPECT_NE(first, kFromTheVariable) << c.name;
      EXPECT_EQ(run.output.find(machine_.string()), std::string::npos) << c.name << ": " << run.output;
    }
  }
  EXPECT_EQ(Tree(), before);
}

// An updater killed before its exit actions leaves its protected copy; the
// next run removes it whatever that run is for, here a transaction nobody
// holds, and leaves every other file of the folder.
TEST_F(HandStartedUpdater, ACopyAKilledUpdaterLeftIsRemovedByTheNextRun) {
  Write(machine_ / "var/lib/quorvantide-machine/updater/replacement.lock", "", 0600);
  const fs::path copy = machine_ / "opt/Ostrevale" / (std::string(".Quorvantide-update-") + kID + ".msi");
  const fs::path other = machine_ / "opt/Ostrevale/.Quorvantide-update-notes.txt";
  Write(copy, "the package", 0400);
  Write(other, "kept", 0600);
  auto run = Start({"fedcba9876543210fedcba9876543210"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.output.starts_with("quorvantide-updater: desktop user transaction is unavailable\n")) << run.output;
  EXPECT_FALSE(fs::exists(copy)) << "the killed updater's copy stayed";
  EXPECT_TRUE(fs::exists(other));
}

// The caller's environment names nobody: PKEXEC_UID kept by a start that
// keeps the environment, with root the one who asked, starts nothing.
TEST_F(HandStartedUpdater, PkexecUidOfTheEnvironmentPicksNobody) {
  auto run = Start({"0123456789ABCDEF0123456789ABCDEF"}, {"PKEXEC_UID=65534"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output,
            "quorvantide-updater: desktop user transaction is unavailable\n"
            "appupdate: relaunch Quorvantide: quorvantide-updater: no desktop user to start Quorvantide for\n");
}

// Started by root itself, or left to init by an asker that ended: nobody
// known asked, and no profile is looked in, though a signed-in account's
// holds the identifier (that account may have laid it there to decide).
TEST_F(HandStartedUpdater, WithNobodyKnownAskingNoProfileIsLookedIn) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare for an account of its own";
  uid_t uid = 61500;
  while (uid < 61600 && ::getpwuid(uid) != nullptr) ++uid;
  ASSERT_LT(uid, 61600u);
  const fs::path home = dir_ / "qvask";
  const fs::path transaction = home / ".config/Ostrevale/Quorvantide/updates/transactions" / kID;
  fs::create_directories(transaction);
  std::ofstream(transaction / "transaction.json") << "{}";
  for (fs::path at = transaction / "transaction.json"; at != dir_.path(); at = at.parent_path()) {
    ASSERT_EQ(::chown(at.c_str(), uid, uid), 0);
    ::chmod(at.c_str(), at == transaction / "transaction.json" ? 0600 : 0700);
  }
  Write(machine_ / "run/systemd/sessions/7",
        "UID=" + std::to_string(uid) + "\nUSER=qvask\nCLASS=user\nTYPE=x11\nDISPLAY=:7\n");
  std::ifstream system("/etc/passwd");
  std::stringstream passwd;
  passwd << system.rdbuf() << "qvask:x:" << uid << ":" << uid << "::" << home.string() << ":/bin/sh\n";
  std::ofstream(dir_ / "passwd") << passwd.str();
  // The updater is the shell's process, whose parent is root's.
  const std::string script =
      std::string(platform::testing::kOwnPasswdShell) +
      "exec env -i QUORVANTIDE_MACHINE_ROOT=\"$2\" PATH=/usr/bin:/bin \"$3\" \"$4\"\n";
  auto run = platform::RunProcess(context::Context::Background(), "/usr/bin/unshare",
                                  {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                   (dir_ / "passwd").string(), machine_.string(), QV_UPDATER_PATH, kID},
                                  {.capture = platform::ProcessOptions::Capture::kBothStreams});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_EQ(run->output,
            "quorvantide-updater: desktop user transaction is unavailable\n"
            "appupdate: relaunch Quorvantide: quorvantide-updater: no desktop user to start Quorvantide for\n");
  EXPECT_EQ(platform::testing::ReadWholeFile(transaction / "transaction.json"), "{}");
}

TEST_F(HandStartedUpdater, StartedThroughPkexecTheProgramIsStartedAgainForThatUser) {
  auto before = Tree();
  auto run = Start({"0123456789ABCDEF0123456789ABCDEF"}, {"PKEXEC_UID=65534"}, QV_UPDATER_PATH, false, 65534);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "quorvantide-updater: desktop user transaction is unavailable\n");
  // The relaunched program writes to the FIFO once it runs; a generous
  // deadline only ends a test that would hang.
  int fd = ::open(report_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string line;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    if (n == 0 && !line.empty()) break;
  }
  ::close(fd);
  EXPECT_EQ(line, "65534 :5\n") << "as the signed-in user pkexec names, in that session";
  EXPECT_EQ(Tree(), before);
}

}  // namespace
