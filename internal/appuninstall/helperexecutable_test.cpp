// Which executables may be elevated as the helper, judged on real files:
// the installation folder's own, root's alone from "/" down.
#include "appuninstall/helperexecutable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/tempdir.h"

namespace appuninstall {
namespace {

namespace fs = std::filesystem;

TEST(HelperExecutable, OnlyRootsOwnFilesInTheInstallationFolderPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away the files";
  struct Case {
    const char* name;
    std::function<void(const fs::path& install)> arrange;
    std::string executable;  // below the temporary folder
    bool passes;
  };
  const Case cases[] = {
      {"the installed program", [](const fs::path&) {}, "opt/Ostrevale/Quorvantide/bin/quorvantide", true},
      {"a sticky root folder on the way",
       [](const fs::path& install) { ::chmod(install.parent_path().c_str(), 01777); },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", true},
      {"a copy elsewhere", [](const fs::path&) {}, "home/user/quorvantide", false},
      {"a folder that only begins alike", [](const fs::path&) {}, "opt/Ostrevale/QuorvantideX/bin/quorvantide",
       false},
      {"the folder itself", [](const fs::path&) {}, "opt/Ostrevale/Quorvantide", false},
      {"climbing out", [](const fs::path&) {}, "opt/Ostrevale/Quorvantide/../../../home/user/quorvantide", false},
      {"writable by its group",
       [](const fs::path& install) { ::chmod((install / "bin/quorvantide").c_str(), 0775); },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"owned by another account",
       [](const fs::path& install) { (void)!::chown((install / "bin/quorvantide").c_str(), 65534, 65534); },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"its folder another account's",
       [](const fs::path& install) { (void)!::chown((install / "bin").c_str(), 65534, 65534); },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"a folder above writable by all without sticky bit",
       [](const fs::path& install) { ::chmod(install.parent_path().c_str(), 0777); },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"a linked folder",
       [](const fs::path& install) {
         fs::rename(install / "bin", install / "real");
         fs::create_directory_symlink(install / "real", install / "bin");
       },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"a linked file",
       [](const fs::path& install) {
         fs::rename(install / "bin/quorvantide", install / "bin/real");
         fs::create_symlink(install / "bin/real", install / "bin/quorvantide");
       },
       "opt/Ostrevale/Quorvantide/bin/quorvantide", false},
      {"a folder named as the program",
       [](const fs::path& install) { fs::create_directory(install / "bin/tool"); },
       "opt/Ostrevale/Quorvantide/bin/tool", false},
      {"missing", [](const fs::path&) {}, "opt/Ostrevale/Quorvantide/bin/gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path install = dir.path() / "opt/Ostrevale/Quorvantide";
    fs::create_directories(install / "bin");
    fs::create_directories(dir.path() / "home/user");
    for (auto p : {dir.path() / "opt", dir.path() / "opt/Ostrevale", install, install / "bin"}) ::chmod(p.c_str(), 0755);
    for (auto p : {install / "bin/quorvantide", dir.path() / "home/user/quorvantide"}) {
      std::ofstream(p) << "#!/bin/sh\n";
      ::chmod(p.c_str(), 0755);
    }
    c.arrange(install);
    auto checked = checkHelperExecutableIn((dir.path() / c.executable).string(), install.string());
    EXPECT_EQ(bool(checked), c.passes) << (checked ? "" : checked.error().Message());
    if (!checked) {
      EXPECT_TRUE(errors::Is(checked.error(), ErrUnsafeExecutable));
    }
  }
}

// The package lays the helper's program beside the window program, under
// the maker's folder rather than the installation's; that one path passes,
// and nothing else of the maker's folder does.
TEST(HelperExecutable, TheHelpersProgramBesideTheInstallationPassesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  platform::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path maker = dir.path() / "opt/Ostrevale";
  const fs::path install = maker / "Quorvantide";
  for (auto folder : {install, maker / "libexec", maker / "Zevko"}) fs::create_directories(folder);
  for (auto p : {dir.path() / "opt", maker, install, maker / "libexec", maker / "Zevko"}) ::chmod(p.c_str(), 0755);
  for (const char* file : {"Quorvantide/Quorvantide.exe", "libexec/quorvantide-app-modes", "libexec/quorvantide-window",
                           "Zevko/zevko-node.exe"}) {
    std::ofstream(maker / file) << "#!/bin/sh\n";
    ::chmod((maker / file).c_str(), 0755);
  }
  const struct {
    const char* program;
    bool passes;
  } cases[] = {
      {"libexec/quorvantide-app-modes", true},
      {"Quorvantide/Quorvantide.exe", true},
      {"libexec/quorvantide-window", false},
      {"Zevko/zevko-node.exe", false},
      {"libexec/../libexec/quorvantide-app-modes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto checked = checkHelperProgramIn((maker / c.program).string(), "libexec/quorvantide-app-modes", install.string());
    EXPECT_EQ(bool(checked), c.passes) << (checked ? "" : checked.error().Message());
  }
  ::chmod((maker / "libexec/quorvantide-app-modes").c_str(), 0775);
  EXPECT_FALSE(checkHelperProgramIn((maker / "libexec/quorvantide-app-modes").string(), "libexec/quorvantide-app-modes",
                                    install.string()))
      << "beside, it is judged as strictly as inside";
}

TEST(HelperExecutable, TheInstallationFolderIsProgramFilesOwn) {
  platform::testing::TempDir dir;
  ::setenv("QUORVANTIDE_MACHINE_ROOT", dir.path().c_str(), 1);
  auto refused = CheckHelperExecutable("/usr/bin/true");
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "appuninstall: the executable may not be elevated: \"/usr/bin/true\" is not "
                                       "inside \"" + (dir.path() / "opt/Ostrevale/Quorvantide").string() + "\"");
}

}  // namespace
}  // namespace appuninstall
