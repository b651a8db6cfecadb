/*
 * Runs small shell scripts through a real ExecRunner and checks how the end of a child turns into
 * a result: joined output on success, an ExitError for an exit status or a signal, and an error
 * without ExitError when the context ended or nothing could be started. Each script is written
 * into a temporary folder that must outlive the run.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"
#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall {
namespace {

// A stand-in program that prints on both streams and exits with a status.
std::string Program(const platform::testing::TempDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod((dir / name).c_str(), 0700);
  return (dir / name).string();
}

TEST(ExecRunner, ExitStatusesOfStandInsAreWindowsCodes) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    int code;  // 0: success
  };
  // A status keeps only the low eight bits: 1602 = 6 * 256 + 66, so the script exits with 66 and
  // the runner must report 1602. A plain 1 stays 1, and a signal gives -1.
  for (const Case& c : {Case{"success", "echo out; echo err >&2; exit 0", 0},
                        Case{"canceled (1602)", "echo out; exit 66", 1602},
                        Case{"restart required (3010)", "exit 194", 3010},
                        Case{"restart started (1641)", "exit 105", 1641},
                        Case{"fatal error (1603)", "exit 67", 1603},
                        Case{"other code", "exit 1", 1},
                        Case{"killed by a signal", "kill -9 $$", -1}}) {
    SCOPED_TRACE(c.name);
    ExecRunner runner;
    auto output = runner.Run(context::Context::Background(), Program(dir, "prog", c.body), {});
    if (c.code == 0) {
      ASSERT_TRUE(output) << output.error().Message();
      EXPECT_EQ(*output, "out\nerr\n");
      continue;
    }
    ASSERT_FALSE(output);
    const auto* exit = errors::As<ExitError>(output.error());
    ASSERT_NE(exit, nullptr) << output.error().Message();
    EXPECT_EQ(exit->code, c.code);
  }
}

TEST(ExecRunner, EndedContextKillsTheChildAndGivesItsError) {
  platform::testing::TempDir dir;
  ExecRunner runner;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(200));
  auto output = runner.Run(ctx, Program(dir, "hang", "sleep 30"), {});
  cancel();
  ASSERT_FALSE(output);
  EXPECT_TRUE(errors::Is(output.error(), context::DeadlineExceeded)) << output.error().Message();
  // The child is killed here too, but callers must be able to tell a deadline from a program that
  // ended by itself.
  EXPECT_EQ(errors::As<ExitError>(output.error()), nullptr);

  // A program that never started has no exit status to report.
  auto missing = runner.Run(context::Context::Background(), (dir / "absent.exe").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::As<ExitError>(missing.error()), nullptr);
}

}  // namespace
}  // namespace zevkoinstall
