// The relaunch checked in the started process: it reports its ids and
// environment through a FIFO the test reads (the read waits for it).
#include "platformsteps/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/tempdir.h"

namespace platformsteps {
namespace {

TEST(Relaunch, AsTheDesktopUserInTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  platform::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  auto program = dir / "Quorvantide";
  std::ofstream(program) << "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G) $DISPLAY $HOME $#\" > '" << fifo.string()
                         << "'\n";
  ::chmod(program.c_str(), 0755);

  const DesktopProfile nobody{65534, 65534, "/nonexistent/.config", {"DISPLAY=:9", "HOME=/nonexistent"}};
  ASSERT_TRUE(StartAsDesktopUser(program, nobody));
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "65534 65534 65534 :9 /nonexistent 0");
}

TEST(Relaunch, NeverAsRoot) {
  const DesktopProfile root{0, 0, "/root/.config", {}};
  auto started = StartAsDesktopUser("/bin/true", root);
  ASSERT_FALSE(started);
  EXPECT_TRUE(errors::Is(started.error(), ErrNeverAsRoot));
}

}  // namespace
}  // namespace platformsteps
