// The real start-up program, run as a process: what its callers read is its
// exit status, its standard output and the lines on standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

Outcome RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {QV_PROGRAM_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = ReadAll(out[0]);
  o.err = ReadAll(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Program, BuildFlavorPrintsExactlyTheFlavour) {
  Outcome o = RunProgram({"--build-flavor"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "production\n");
  EXPECT_EQ(o.err, "");
}

TEST(Program, RefusedModesLogOneDatedLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"__privileged-uninstall-zevko-v1"},
       "quorvantide: privileged Zevko uninstall failed: quorvantide: privileged Zevko uninstall requires root"},
      {{"__privileged-uninstall-zevko-v1", "now"},
       "quorvantide: privileged Zevko uninstall failed: quorvantide: privileged Zevko uninstall accepts no "
       "options"},
      {{"__privileged-install-zevko-v1"},
       "quorvantide: privileged Zevko installation failed: quorvantide: privileged Zevko installation "
       "requires root"},
      {{"__privileged-elsewhere"},
       "quorvantide: privileged Zevko installation failed: quorvantide: unrecognized privileged command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    std::string stamp, line;
    ASSERT_TRUE(RE2::FullMatch(o.err, R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)\n)", &stamp, &line)) << o.err;
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
