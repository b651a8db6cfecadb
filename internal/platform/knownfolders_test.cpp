#include "platform/knownfolders.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"

namespace platform {
namespace {

// A case whose table lives in a folder of its own and that ends at a failed
// assertion before its last line.
void CaseThatFailsHalfway() {
  platform::testing::TempDir root;
  platform::testing::ScopedKnownFolders folders(
      [&root](KnownFolder) -> errors::Result<std::filesystem::path> { return root.path(); });
  ASSERT_EQ(*GetKnownFolder(KnownFolder::kProgramData), root.path());
  ASSERT_TRUE(false) << "the case ends here";
  FAIL() << "not reached";
}

TEST(ScopedKnownFolders, AFailedCaseLeavesTheTableItFound) {
  auto before = GetKnownFolder(KnownFolder::kProgramData);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FATAL_FAILURE(CaseThatFailsHalfway(), "the case ends here");
  auto after = GetKnownFolder(KnownFolder::kProgramData);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, *before);
}

// The folder of a variable as a user's process of the program gets it
// (as root the environment is not read): answered in a child with that
// environment only, dropped to another account when run as root.
std::string UserFolderOf(KnownFolder folder, const std::vector<std::pair<const char*, std::string>>& env) {
  auto answer = testsupport::AnswerInChild([&](std::string& text) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      return 2;
    }
    auto found = LinuxKnownFolders()(folder);
    text = found ? found->string() : found.error().Message();
    return 0;
  });
  return answer.code == 0 ? answer.text : "the child failed";
}

// A variable written with ".." after a link names the folder beside the
// link's target, as the kernel reads it, not what its text names cleaned.
TEST(LinuxKnownFolders, ReadsAUserFolderWithDotDotAfterALinkAsTheKernelDoes) {
  platform::testing::TempDir dir;
  const std::filesystem::path t = std::filesystem::canonical(dir.path());
  std::filesystem::permissions(t, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                      std::filesystem::perms::others_exec);
  std::filesystem::create_directories(t / "real/inner");
  std::filesystem::create_directory_symlink(t / "real/inner", t / "link");
  struct Case {
    KnownFolder folder;
    std::vector<std::pair<const char*, std::string>> env;
    std::filesystem::path read;
  } cases[] = {
      {KnownFolder::kRoamingAppData, {{"XDG_CONFIG_HOME", (t / "link/../config").string()}}, t / "real/config"},
      {KnownFolder::kLocalAppData, {{"XDG_DATA_HOME", (t / "link/../../data").string()}}, t / "data"},
      {KnownFolder::kRoamingAppData, {{"HOME", (t / "link/..").string()}}, t / "real/.config"},
      {KnownFolder::kRoamingAppData, {{"XDG_CONFIG_HOME", (t / "link/config").string()}}, t / "link/config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserFolderOf(c.folder, c.env), c.read.string()) << c.env.front().second;
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The account's own configuration folder comes from the user database
// alone: the variables that move the roaming folder move nothing here.
TEST(AccountConfigFolder, FromTheUserDatabaseWhateverTheEnvironmentSays) {
  const char* saved[] = {std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")};
  const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  ::setenv("HOME", "/elsewhere/home", 1);
  auto own = LinuxKnownFolders()(KnownFolder::kAccountConfig);
  auto root = AccountConfigFolder(0);
  auto unknown = AccountConfigFolder(static_cast<uid_t>(4294967290u));
  for (int i = 0; i < 2; ++i) {
    const char* name = i == 0 ? "XDG_CONFIG_HOME" : "HOME";
    if (saved[i] != nullptr) {
      ::setenv(name, kept[i].c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, std::filesystem::path("/root/.config"));  // root's home in every Debian user database
  ASSERT_TRUE(own) << own.error().Message();
  if (::geteuid() == 0) {
    EXPECT_EQ(*own, std::filesystem::path("/root/.config"));
  }
  EXPECT_NE(own->string().rfind("/elsewhere", 0), 0u) << *own;
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrFolderUnavailable));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Sets QUORVANTIDE_MACHINE_ROOT for one scope.
class MachineRootVariable {
 public:
  MachineRootVariable() {
    const char* saved = std::getenv("QUORVANTIDE_MACHINE_ROOT");
    if (saved != nullptr) kept_ = saved;
  }
  ~MachineRootVariable() {
    if (kept_) {
      ::setenv("QUORVANTIDE_MACHINE_ROOT", kept_->c_str(), 1);
    } else {
      ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    }
  }
  void Set(const std::filesystem::path& root) { ::setenv("QUORVANTIDE_MACHINE_ROOT", root.c_str(), 1); }

 private:
  std::optional<std::string> kept_;
};

// As root the machine root is taken only where nobody but root could have
// laid it out; a root a user made (handed over by a start that kept the
// user's environment) is refused with a sentence that names it, and the
// machine's own "/" is never taken in its place.
TEST(MachineRootVariable, AsRootOnlyARootOnlyChainCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is the elevated process's";
  platform::testing::TempDir dir;
  const std::filesystem::path users = dir / "users";
  std::filesystem::create_directories(users / "machine");
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((users / "machine").c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  std::filesystem::create_directories(dir / "sticky/made");
  ::chmod((dir / "sticky").c_str(), 01777);
  const struct {
    const char* name;
    std::filesystem::path root;
    bool taken;
  } cases[] = {
      {"root's own folder", dir.path(), true},
      {"a folder still to be made below root's", dir / "new/machine", true},
      {"root's own folder below a sticky folder of root's", dir / "sticky/made", true},
      {"a user's folder", users / "machine", false},
      {"a folder still to be made below a user's", users / "machine/new", false},
      {"below a folder anybody may write", dir / "open/machine", false},
      {"still to be made in a sticky folder, where another account may make it first", dir / "sticky/machine",
       false},
      {"relative", "machine", false},
  };
  MachineRootVariable variable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    variable.Set(c.root);
    auto root = MachineRoot();
    if (c.taken) {
      ASSERT_TRUE(root) << root.error().Message();
      EXPECT_EQ(*root, c.root);
      continue;
    }
    ASSERT_FALSE(root) << *root;
    EXPECT_TRUE(errors::Is(root.error(), ErrFolderUnavailable));
    EXPECT_NE(root.error().Message().find("QUORVANTIDE_MACHINE_ROOT"), std::string::npos) << root.error().Message();
    EXPECT_NE(root.error().Message().find(c.root.string()), std::string::npos) << root.error().Message();
    EXPECT_FALSE(LinuxKnownFolders()(KnownFolder::kProgramFiles)) << "no folder of the real machine in its place";
  }
}

// The machine root is decided once: the folder given away after the
// decision changes no answer of the process, which holds the folder it
// judged.
TEST(MachineRootVariable, DecidedOnceForTheLifeOfTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is the elevated process's";
  platform::testing::TempDir dir;
  const std::filesystem::path machine = dir / "decided-once";
  std::filesystem::create_directories(machine);
  MachineRootVariable variable;
  variable.Set(machine);
  auto before = MachineRoot();
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_EQ(::chown(machine.c_str(), 65534, 65534), 0);
  auto after = MachineRoot();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, machine);
}

// A root written with "." or a separator at its end is the folder itself:
// the folders below it are joined and compared by name, and "<root>/./opt"
// would be another name for Program Files than the one its changes are
// checked against.
TEST(MachineRootVariable, WrittenWithADotOrASeparatorAtItsEndIsTheFolderItself) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir / "machine");
  const std::string clean = (dir / "machine").string();
  MachineRootVariable variable;
  variable.Set(clean);
  const auto programFiles = LinuxKnownFolders()(KnownFolder::kProgramFiles);
  ASSERT_TRUE(programFiles) << programFiles.error().Message();
  const std::string written_as[] = {clean + "/.", clean + "/", clean + "/./.", clean + "//",
                                   dir.path().string() + "/./machine/."};
  for (const std::string& written : written_as) {
    SCOPED_TRACE(written);
    variable.Set(written);
    auto root = MachineRoot();
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(root->string(), clean);
    EXPECT_EQ(LinuxKnownFolders()(KnownFolder::kProgramFiles).value(), *programFiles);
  }
}

}  // namespace
}  // namespace platform
