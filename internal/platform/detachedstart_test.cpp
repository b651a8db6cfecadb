// A detached start as another account, checked in the started process: it
// reports its ids, groups, folder and environment through a FIFO the test
// reads (the read waits for the writer, no sleep).
#include "platform/detachedstart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/syserror.h"
#include "platform/testing/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(DetachedStart, RunsAsTheAccountGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account needs root";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  auto started = StartDetached({
      .argv = {"/bin/sh", "-c", "echo \"$(id -u) $(id -g) $(id -G) $(pwd) $DISPLAY $#\" > \"$0\"", fifo.string()},
      .env = {"DISPLAY=:7", "PATH=/usr/bin:/bin"},
      .workingDir = "/tmp",
      .account = DetachedAccount{65534, 65534, {65534}},
  });
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_GT(*started, 0);
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "65534 65534 65534 /tmp :7 0");
}

TEST(DetachedStart, AProgramThatCannotStart) {
  struct Case {
    const char* name;
    DetachedStart start;
  };
  const Case cases[] = {
      {"missing program", {.argv = {"/nonexistent/program"}}},
      {"missing folder", {.argv = {"/bin/true"}, .workingDir = "/nonexistent/folder"}},
  };
  for (const auto& c : cases) {
    auto started = StartDetached(c.start);
    ASSERT_FALSE(started) << c.name;
    EXPECT_FALSE(errors::Is(started.error(), ErrDetachedNotMade)) << c.name;
    EXPECT_TRUE(HasWindowsErrorCode(started.error(), 2) || HasWindowsErrorCode(started.error(), 3))
        << c.name << ": " << started.error().Message();
  }
}

}  // namespace
}  // namespace platform
