// The real start-up program, run as a process: what its callers read is its
// exit status, its standard output and the lines on standard error.
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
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

// Runs the program with args; a non-empty prefix (a command that runs its
// last argument and those after it) comes first; env replaces the
// environment when given; program stands in for the built one when given.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                   const std::vector<std::string>* env = nullptr, const std::string& program = QV_PROGRAM_PATH) {
  std::vector<std::string> argv_text = prefix;
  argv_text.push_back(program);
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
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ), 0);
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

// The window program the start hands over to learns which file the user
// started: the self-update judges that file, not the window program.
TEST(Program, TheWindowProgramIsToldTheStartedExecutable) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qv-started-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "opt/Quorvantide/bin");
  fs::create_directories(dir / "opt/Quorvantide/libexec");
  fs::copy_file(QV_PROGRAM_PATH, dir / "opt/Quorvantide/bin/Quorvantide.exe");
  {
    FILE* window = fopen((dir / "opt/Quorvantide/libexec/quorvantide-window").c_str(), "w");
    ASSERT_NE(window, nullptr);
    fputs("#!/bin/sh\necho \"$QUORVANTIDE_STARTED_EXECUTABLE\"\n", window);
    fclose(window);
  }
  fs::permissions(dir / "opt/Quorvantide/libexec/quorvantide-window", fs::perms(0755));
  fs::create_symlink(dir / "opt/Quorvantide/bin/Quorvantide.exe", dir / "desktop-link");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUORVANTIDE_STARTED_EXECUTABLE=/elsewhere/Other.exe"};
  Outcome o = RunProgram({}, {}, &env, (dir / "desktop-link").string());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (dir / "opt/Quorvantide/bin/Quorvantide.exe").string() + "\n");
  fs::remove_all(dir);
}

// Without /proc the program cannot resolve its own path: the flag still
// answers, every privileged mode is refused, and anything else still starts
// the window program (which, with no display here, fails as the window
// shell: status 1 with the shell's own line). A sanitizer's runtime needs
// /proc itself, so this runs in the tree whose program is not sanitized.
#ifndef QV_PROGRAM_SANITIZED
TEST(Program, WithoutProcOnlyThePrivilegedModesAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
  const std::vector<std::string> no_proc = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                            "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
  // unshare -m and mount need CAP_SYS_ADMIN, which root has.
  ASSERT_EQ(RunProgram({"--build-flavor"}, no_proc).status, 0) << "the program did not start without /proc";
  // No display, and the catalog store in a folder of the test's own.
  char scratch[] = "/tmp/qv-program-test-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("QUORVANTIDE_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(std::string("QUORVANTIDE_PRODUCT_CATALOG_PATH=") + scratch + "/catalog");
  env.push_back(std::string("HOME=") + scratch);

  Outcome flavour = RunProgram({"--build-flavor"}, no_proc, &env);
  EXPECT_EQ(flavour.status, 0);
  EXPECT_EQ(flavour.out, "production\n");

  for (const std::string mode : {"__privileged-uninstall-zevko-v1", "__privileged-elsewhere"}) {
    SCOPED_TRACE(mode);
    Outcome o = RunProgram({mode}, no_proc, &env);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(RE2::FullMatch(o.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d quorvantide: resolve privileged executable path: .+\n)"))
        << o.err;
  }

#ifdef QV_WINDOW_PROGRAM_BUILT
  const std::vector<std::vector<std::string>> window_lines = {
      {}, {"--build-flavor", "again"}, {"__privileged"}, {"__PRIVILEGED-install-zevko-v1"}};
  for (const auto& args : window_lines) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    Outcome o = RunProgram(args, no_proc, &env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find("start window"), std::string::npos) << o.err;
    EXPECT_TRUE(RE2::PartialMatch(o.err, R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d webshell: cannot open the display\n\z)"))
        << o.err;
  }
#endif
  std::filesystem::remove_all(scratch);
}
#endif

}  // namespace
