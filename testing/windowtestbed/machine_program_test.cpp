// Which programs the machine's prompt runs as root for its desktop account,
// judged on real files and links laid as root and as another account.
#include "machine_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/testing/tempdir.h"

namespace windowtestbed {
namespace {

namespace fs = std::filesystem;

// Any id but 0 serves here: RootsAlone compares each owner with 0 and looks up no account.
constexpr uid_t kAnotherAccount = 65534;

// Each case builds the same root-owned tree anew, lets arrange spoil one thing in it, and compares
// the verdict of IsMachinesProgram with passes.
TEST(MachineProgram, OnlyWhatRootAloneLaidUnderTheMachinePasses) {
  // Without root the chown calls fail, and the tree would belong to the caller, so even the cases
  // that should pass would be refused.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay files as root and as another account";
  struct Case {
    const char* name;
    std::function<void(const fs::path& top)> arrange;
    const char* program;  // below the temporary folder
    bool passes;
  };
  // The chown results are dropped because a failed one shows anyway: the entry stays root's, the
  // program is accepted, and the expectation of false fails.
  const Case cases[] = {
      {"an installed program", [](const fs::path&) {}, "machine/opt/Ostrevale/Quorvantide/Quorvantide.exe", true},
      {"a stand-in of the system folder, named through the machine's link", [](const fs::path&) {},
       "machine/usr/lib/quorvantide/system/msiexec.exe", true},
      {"a stand-in of the system folder, named where it lies", [](const fs::path&) {}, "programs/system/msiexec.exe",
       true},
      {"a program outside both", [](const fs::path&) {}, "elsewhere/tool", false},
      {"climbing out by name", [](const fs::path&) {}, "machine/opt/../../elsewhere/tool", false},
      {"a relative name", [](const fs::path&) {}, "", false},
      {"another account's link in the everyone's folder",
       [](const fs::path& top) {
         // The link itself is given away with lchown, as chown would follow it and change
         // elsewhere/tool. The target also lies under neither root.
         fs::create_symlink(top / "elsewhere/tool", top / "machine/pipes/tool");
         (void)!::lchown((top / "machine/pipes/tool").c_str(), kAnotherAccount, kAnotherAccount);
       },
       "machine/pipes/tool", false},
      {"root's link out of the machine",
       [](const fs::path& top) { fs::create_symlink(top / "elsewhere/tool", top / "machine/opt/tool"); },
       "machine/opt/tool", false},
      {"a folder on the way another account's",
       [](const fs::path& top) {
         (void)!::chown((top / "machine/opt/Ostrevale/Quorvantide").c_str(), kAnotherAccount, kAnotherAccount);
       },
       "machine/opt/Ostrevale/Quorvantide/Quorvantide.exe", false},
      {"a folder on the way writable by all without the sticky bit",
       [](const fs::path& top) { ::chmod((top / "machine/opt").c_str(), 0777); },
       "machine/opt/Ostrevale/Quorvantide/Quorvantide.exe", false},
      {"the program another account's",
       [](const fs::path& top) {
         (void)!::chown((top / "machine/opt/Ostrevale/Quorvantide/Quorvantide.exe").c_str(), kAnotherAccount,
                        kAnotherAccount);
       },
       "machine/opt/Ostrevale/Quorvantide/Quorvantide.exe", false},
      {"the resolved system folder's way another account's",
       [](const fs::path& top) { (void)!::chown((top / "programs").c_str(), kAnotherAccount, kAnotherAccount); },
       "machine/usr/lib/quorvantide/system/msiexec.exe", false},
      {"missing", [](const fs::path&) {}, "machine/opt/Ostrevale/Quorvantide/gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one case's owners and modes out of the next. RootsAlone walks
    // from "/", so the folders above this one count too.
    platform::testing::TempDir dir;
    const fs::path top = dir.path();
    for (const char* folder : {"machine/opt/Ostrevale/Quorvantide", "machine/usr/lib/quorvantide", "machine/pipes",
                               "programs/system", "elsewhere"}) {
      fs::create_directories(top / folder);
    }
    // Modes are set outright because the umask shapes created ones: under 0002 a folder gets 0775,
    // whose group write bit is refused. The pipes folder is left out, since it gets 01777, which
    // passes only through its sticky bit.
    for (fs::path p : {top, top / "machine", top / "machine/opt", top / "machine/opt/Ostrevale",
                       top / "machine/opt/Ostrevale/Quorvantide", top / "machine/usr", top / "machine/usr/lib",
                       top / "machine/usr/lib/quorvantide", top / "programs", top / "programs/system",
                       top / "elsewhere"}) {
      ::chmod(p.c_str(), 0755);
    }
    ::chmod((top / "machine/pipes").c_str(), 01777);
    for (const char* file : {"machine/opt/Ostrevale/Quorvantide/Quorvantide.exe", "programs/system/msiexec.exe",
                             "elsewhere/tool"}) {
      std::ofstream(top / file) << "program";
      ::chmod((top / file).c_str(), 0755);
    }
    // Through this link machine/usr/lib/quorvantide/system/msiexec.exe resolves to
    // programs/system/msiexec.exe, which only the second root covers.
    fs::create_directory_symlink(top / "programs/system", top / "machine/usr/lib/quorvantide/system");
    // Runs last, as the chmod loop above would undo a case's 0777 on machine/opt.
    c.arrange(top);
    // The relative name is refused before any lookup on disk, so the working directory does not
    // matter.
    const fs::path program = *c.program == '\0' ? fs::path("machine/opt/Ostrevale/Quorvantide/Quorvantide.exe")
                                                : top / c.program;
    EXPECT_EQ(IsMachinesProgram({top / "machine", top / "programs/system"}, program), c.passes);
  }
}

}  // namespace
}  // namespace windowtestbed
