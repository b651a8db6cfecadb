// The folders an installation goes into and comes out of, against a second
// account: the program on a real package, under a machine root of its
// own, with what the other account makes made by that account (setpriv).
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/testing/exitcodes.h"
#include "msiexecmachine/fixture.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace msiexecstandin {
namespace {

using namespace msiexecstandin::testcodes;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kProduct = "{12345678-ABCD-4321-9876-0123456789AD}";

// A loop of the other account's, in a child process of its own that runs
// as that account, from its start until the racer goes (or a minute has
// passed, should the test die first). The step makes system calls only.
class Racer {
 public:
  explicit Racer(const std::function<void()>& step) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) step();
    ::_exit(0);
  }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  ~Racer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallChainTest : public msiexecmachine::Fixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to act as another account";
    Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    msifixture::Package package;
    package.ProductCode = kProduct;
    package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"lib/zevko.so", "module"}};
    msi_ = dir_ / "zevko.msi";
    ASSERT_TRUE(authority_->Build(package, msi_).has_value());
    package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"data/sub/settings.ini", "the product's"}};
    withData_ = dir_ / "zevko-data.msi";
    ASSERT_TRUE(authority_->Build(package, withData_).has_value());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  int install() { return run({"/i", msi_.native()}); }
  int remove() { return run({"/x", kProduct}); }

  // What the other account makes, made as that account.
  void asNobody(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    auto result = platform::RunProcess(context::Context::Background(), "/usr/bin/setpriv", args);
    ASSERT_TRUE(result && result->exitCode == 0) << "as nobody: " << command[0] << (result ? result->output : "");
  }

  fs::path pf(const std::string& rel) const { return machine_ / "opt" / rel; }
  bool recorded() { return platform::FindInstalledProduct(kProduct).value().has_value(); }

  // A fresh machine root for one try.
  void freshMachine(const std::string& name) {
    machine_ = dir_ / name;
    fs::create_directories(machine_);
  }

  fs::path msi_;
  fs::path withData_;  // the same product with a folder data/sub of its own
};

TEST_F(InstallChainTest, AnotherAccountsFolderOrFileOnTheWayIsRefused) {
  struct Case {
    const char* name;
    bool installedBefore;        // the product is in place when arrange runs
    std::function<void()> arrange;
    bool removal;                // the command: "/x" or else "/i"
    int code;
    bool recordedAfter;
  } cases[] = {
      {"the maker's folder loosened, a library planted in advance", false,
       [&] {
         fs::create_directories(pf("Ostrevale"));
         ASSERT_EQ(::chmod(pf("Ostrevale").c_str(), 0777), 0);
         asNobody({"/usr/bin/mkdir", "-p", pf("Ostrevale/Zevko/lib").native()});
         asNobody({"/usr/bin/touch", pf("Ostrevale/Zevko/lib/evil.so").native()});
       },
       false, kExitInstallFailure, false},
      {"the install folder another account's", false,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko").c_str(), kNobody, kNobody), 0);
       },
       false, kExitInstallFailure, false},
      {"the maker's folder a link", false,
       [&] {
         fs::create_directories(machine_ / "elsewhere/Zevko");
         fs::create_directories(pf(""));
         fs::create_directory_symlink(machine_ / "elsewhere", pf("Ostrevale"));
       },
       false, kExitInstallFailure, false},
      {"an upgrade over a folder another account was given", true,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko/plugins"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/plugins").c_str(), kNobody, kNobody), 0);
         asNobody({"/usr/bin/touch", pf("Ostrevale/Zevko/plugins/evil.so").native()});
       },
       false, kExitInstallFailure, true},
      {"an upgrade over a file another account owns", true,
       [&] {
         std::ofstream(pf("Ostrevale/Zevko/lib/evil.so")) << "x";
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/lib/evil.so").c_str(), kNobody, kNobody), 0);
       },
       false, kExitInstallFailure, true},
      {"an upgrade keeps root's own log", true,
       [&] { std::ofstream(pf("Ostrevale/Zevko/zevko.log")) << "kept"; }, false, kExitSuccess, true},
      {"a removal with Program Files writable by all", true,
       [&] { ASSERT_EQ(::chmod(pf("").c_str(), 0777), 0); }, true, kExitInstallFailure, true},
      {"a removal with the maker's folder writable by its group", true,
       [&] { ASSERT_EQ(::chmod(pf("Ostrevale").c_str(), 0775), 0); }, true, kExitInstallFailure, true},
      // A removal carries nothing into an installation: it takes the
      // product's own files and leaves what it never installed.
      {"a removal beside a folder another account was given", true,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko/cache"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/cache").c_str(), kNobody, kNobody), 0);
       },
       true, kExitSuccess, false},
      {"a removal of a sound installation", true, [] {}, true, kExitSuccess, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = dir_ / ("machine" + std::to_string(++n));
    fs::create_directories(machine_);
    if (c.installedBefore) {
      ASSERT_EQ(install(), kExitSuccess) << output_;
    }
    c.arrange();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(c.removal ? remove() : install(), c.code) << output_;
    EXPECT_EQ(recorded(), c.recordedAfter);
    if (c.installedBefore && c.recordedAfter) {
      std::ifstream program(pf("Ostrevale/Zevko/zevko.exe"));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "#!/bin/sh\necho zevko\n")
          << "the installation stands whole";
    }
    if (!c.installedBefore && c.code != kExitSuccess) {
      EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/zevko.exe"))) << "nothing was laid down";
    }
    // An installation that stands holds nothing of another account; what a
    // removal leaves is no longer the product's.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(pf(""), ec)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == kNobody && c.code == kExitSuccess && !c.removal) {
        ADD_FAILURE() << entry.path() << " belongs to another account after the change";
      }
    }
  }
}

// A damaged record of another product stops no change of this one; the
// damaged product's own removal says what it found.
TEST_F(InstallChainTest, ADamagedRecordOfAnotherProductStopsNothing) {
  freshMachine("damaged");
  const fs::path records = machine_ / "var/lib/quorvantide-machine/installer/products";
  fs::create_directories(records);
  const fs::path damaged = records / "{99999999-ABCD-4321-9876-0123456789AD}.json";
  std::ofstream(damaged) << "{\"productCode\": \"{99999999-AB";
  EXPECT_EQ(install(), kExitSuccess) << output_;
  EXPECT_NE(output_.find("{99999999-ABCD-4321-9876-0123456789AD}"), std::string::npos) << output_;
  EXPECT_TRUE(recorded());
  EXPECT_EQ(remove(), kExitSuccess) << output_;
  EXPECT_FALSE(recorded());
  EXPECT_EQ(run({"/x", "{99999999-ABCD-4321-9876-0123456789AD}"}), kExitInstallFailure);
  EXPECT_NE(output_.find("{99999999-ABCD-4321-9876-0123456789AD}.json"), std::string::npos) << output_;
  EXPECT_NE(output_.find("corrupt"), std::string::npos) << output_;
  EXPECT_TRUE(fs::exists(damaged)) << "kept for the administrator";
}

// The caller's umask takes nothing from the modes of what the installer
// makes: with none at all, its folders would be writable by all, and every
// later change of the product refused.
TEST_F(InstallChainTest, TheCallersUmaskLoosensNothing) {
  freshMachine("umask");
  const mode_t kept = ::umask(0);
  const int first = install();
  struct stat maker {};
  const int made = ::stat(pf("Ostrevale").c_str(), &maker);
  const int second = install();
  const int removal = remove();
  ::umask(kept);
  EXPECT_EQ(first, kExitSuccess) << output_;
  ASSERT_EQ(made, 0);
  EXPECT_EQ(maker.st_mode & 07777, 0755u);
  EXPECT_EQ(second, kExitSuccess) << output_;
  EXPECT_EQ(removal, kExitSuccess) << output_;
}

// Program Files root's and sticky, writable by all: another account that
// makes the maker's folder the moment the change begins would own the
// folder that the product is laid into, and could swap its programs.
TEST_F(InstallChainTest, AFolderAnotherAccountMakesOnTheWayIsNeverTaken) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    freshMachine("sticky" + std::to_string(attempt));
    fs::create_directories(pf(""));
    ASSERT_EQ(::chmod(pf("").c_str(), 01777), 0);
    const fs::path journal = machine_ / "var/lib/quorvantide-machine/installer/change.json";
    const fs::path maker = pf("Ostrevale");
    int code = 0;
    {
      Racer racer([&] {
        if (::access(journal.c_str(), F_OK) == 0) (void)::mkdir(maker.c_str(), 0777);
      });
      code = install();
    }
    struct stat st {};
    const bool othersMaker = ::lstat(maker.c_str(), &st) == 0 && st.st_uid == kNobody;
    EXPECT_FALSE(code == kExitSuccess && othersMaker) << "installed into another account's folder: " << output_;
    EXPECT_FALSE(othersMaker && fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
    EXPECT_EQ(code, kExitInstallFailure) << "a sticky Program Files is no folder to install into";
    if (::testing::Test::HasFailure()) return;
  }
}

// A folder of the product's that was given to another account (a data
// folder for a service's account): that account swaps the product's folder
// below it with a link to a folder of root's alone, over and over, while
// the product is removed. Nothing of root's may go with the product.
TEST_F(InstallChainTest, ARemovalTakesNothingThroughAFolderAnotherAccountSwaps) {
  const fs::path secret = dir_ / "root-only";
  fs::create_directories(secret / "sub");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  fs::path data;
  bool refusedEach = true;
  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    if (attempt == 0 || !recorded()) {
      // The product in place, its data folder given to the other account.
      freshMachine("swapped" + std::to_string(attempt));
      data = pf("Ostrevale/Zevko/data");
      ASSERT_EQ(run({"/i", withData_.native()}), kExitSuccess) << output_;
      ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
      fs::create_symlink(secret / "sub", data / "link");
      ASSERT_EQ(::lchown((data / "link").c_str(), kNobody, kNobody), 0);
    }
    std::ofstream(secret / "sub/settings.ini") << "root's own";
    int code = 0;
    {
      Racer racer([&] {
        (void)::renameat2(AT_FDCWD, (data / "sub").c_str(), AT_FDCWD, (data / "link").c_str(), RENAME_EXCHANGE);
      });
      code = remove();
    }
    ASSERT_EQ(contentOf(secret / "sub/settings.ini"), "root's own") << "exit " << code << ": " << output_;
    refusedEach = refusedEach && code == kExitInstallFailure;
  }
  EXPECT_TRUE(refusedEach) << "another account's folder on the product's way refuses the removal";
  EXPECT_TRUE(recorded());
}

// A removal killed once its files were moved out waits for the next run to
// put them back; a link planted meanwhile in the product's folder (given to
// another account) must not lead the product's file over a file of root's.
TEST_F(InstallChainTest, PuttingARemovalBackFollowsNoLinkPlantedMeanwhile) {
  freshMachine("killed");
  ASSERT_EQ(run({"/i", withData_.native()}), kExitSuccess) << output_;
  EXPECT_NE(run({"/x", kProduct}, "switched"), kExitSuccess);
  const fs::path secret = machine_ / "root-only";
  fs::create_directories(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  std::ofstream(secret / "settings.ini") << "root's own";
  const fs::path data = pf("Ostrevale/Zevko/data");
  ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
  asNobody({"/usr/bin/mv", (data / "sub").native(), (data / "old").native()});
  asNobody({"/usr/bin/ln", "-s", secret.native(), (data / "sub").native()});
  const int code = remove();
  EXPECT_EQ(contentOf(secret / "settings.ini"), "root's own") << "exit " << code << ": " << output_;
  EXPECT_EQ(code, kExitInstallFailure) << output_;
}

}  // namespace
}  // namespace msiexecstandin
