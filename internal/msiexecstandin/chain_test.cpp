// The folders an installation goes into and comes out of, against a second
// account: the program on a real package, under a machine root of its
// own, with what the other account makes made by that account (setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace msiexecstandin {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kProduct = "{12345678-ABCD-4321-9876-0123456789AD}";

class InstallChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root, and setpriv to act as another account";
    }
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority.has_value()) << authority.error().Message();
    msifixture::Package package;
    package.ProductCode = kProduct;
    package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"lib/zevko.so", "module"}};
    msi_ = dir_ / "zevko.msi";
    ASSERT_TRUE((*authority)->Build(package, msi_).has_value());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    folders_.emplace([this](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kProgramData) return machine_ / "var/lib";
      return errors::New("no such folder in this test");
    });
  }

  int run(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("QUORVANTIDE_MACHINE_ROOT=" + machine_.native());
    platform::ProcessOptions options{.env = env, .windowsExitCodes = true};
    auto result = platform::RunProcess(context::Context::Background(), QV_MSIEXEC_PATH, args, options);
    EXPECT_TRUE(result.has_value());
    output_ = result ? result->output : "";
    return result ? result->exitCode : -1;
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

  platform::testing::TempDir dir_;
  fs::path msi_;
  fs::path machine_;
  // After dir_, so that the table that names it goes first.
  std::optional<platform::testing::ScopedKnownFolders> folders_;
  std::string output_;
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
       false, kInstallFailure, false},
      {"the install folder another account's", false,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko").c_str(), kNobody, kNobody), 0);
       },
       false, kInstallFailure, false},
      {"the maker's folder a link", false,
       [&] {
         fs::create_directories(machine_ / "elsewhere/Zevko");
         fs::create_directories(pf(""));
         fs::create_directory_symlink(machine_ / "elsewhere", pf("Ostrevale"));
       },
       false, kInstallFailure, false},
      {"an upgrade over a folder another account was given", true,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko/plugins"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/plugins").c_str(), kNobody, kNobody), 0);
         asNobody({"/usr/bin/touch", pf("Ostrevale/Zevko/plugins/evil.so").native()});
       },
       false, kInstallFailure, true},
      {"an upgrade over a file another account owns", true,
       [&] {
         std::ofstream(pf("Ostrevale/Zevko/lib/evil.so")) << "x";
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/lib/evil.so").c_str(), kNobody, kNobody), 0);
       },
       false, kInstallFailure, true},
      {"an upgrade keeps root's own log", true,
       [&] { std::ofstream(pf("Ostrevale/Zevko/zevko.log")) << "kept"; }, false, kSuccess, true},
      {"a removal with Program Files writable by all", true,
       [&] { ASSERT_EQ(::chmod(pf("").c_str(), 0777), 0); }, true, kInstallFailure, true},
      {"a removal with the maker's folder writable by its group", true,
       [&] { ASSERT_EQ(::chmod(pf("Ostrevale").c_str(), 0775), 0); }, true, kInstallFailure, true},
      // A removal carries nothing into an installation: it takes the
      // product's own files and leaves what it never installed.
      {"a removal beside a folder another account was given", true,
       [&] {
         fs::create_directories(pf("Ostrevale/Zevko/cache"));
         ASSERT_EQ(::chown(pf("Ostrevale/Zevko/cache").c_str(), kNobody, kNobody), 0);
       },
       true, kSuccess, false},
      {"a removal of a sound installation", true, [] {}, true, kSuccess, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = dir_ / ("machine" + std::to_string(++n));
    fs::create_directories(machine_);
    if (c.installedBefore) {
      ASSERT_EQ(install(), kSuccess) << output_;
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
    if (!c.installedBefore && c.code != kSuccess) {
      EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/zevko.exe"))) << "nothing was laid down";
    }
    // An installation that stands holds nothing of another account; what a
    // removal leaves is no longer the product's.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(pf(""), ec)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == kNobody && c.code == kSuccess && !c.removal) {
        ADD_FAILURE() << entry.path() << " belongs to another account after the change";
      }
    }
  }
}

}  // namespace
}  // namespace msiexecstandin
