#include "platform/elevatedenvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/context.h"
#include "platform/process.h"

namespace {

// Of everything a caller may hand over, only the fixed variables and the
// named ones stay; a name that merely begins like a kept one does not.
TEST(ChosenEnvironment, KeepsOnlyTheFixedAndTheNamedVariables) {
  const std::vector<std::string> given = {
      "PATH=/home/ann/bin:/usr/bin",   "HOME=/home/ann",
      "LANG=xx_XX.UTF-8",              "LC_ALL=/home/ann/locale",
      "OPENSSL_CONF=/tmp/theirs.cnf",  "OPENSSL_MODULES=/tmp/theirs",
      "GCONV_PATH=/tmp/gconv",         "CHARSET=THEIRS",
      "GIO_EXTRA_MODULES=/tmp/gio",    "SSL_CERT_FILE=/tmp/ca.pem",
      "PKEXEC_UID=1000",               "CONTROL_READ_SOCKET_PATH=/tmp/s",
      "QUORVANTIDE_PKEXEC=/tmp/p",     "QUORVANTIDE_MACHINE_ROOT_EXTRA=x",
      "QUORVANTIDE_MACHINE_ROOT=/srv/machine", "QUORVANTIDE_MACHINE_ROOT=/srv/second",
  };
  const platform::KeptVariable kept[] = {{"QUORVANTIDE_MACHINE_ROOT", "the test's"}, {"ABSENT", "the test's"}};
  EXPECT_EQ(platform::ChosenEnvironment("/var/lib/svc", kept, given),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/var/lib/svc", "LANG=C.UTF-8",
                                      "QUORVANTIDE_MACHINE_ROOT=/srv/machine"}));
  EXPECT_EQ(platform::ChosenEnvironment("/", {}, given),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", "LANG=C.UTF-8"}));
}

// What a caller that keeps its environment (sudo -E, a wrapper) hands a
// root program of ours, with a loose umask, and what the program's children
// then get: as root, the chosen environment and the variables it names,
// nothing else, and umask 022; as another account the seal leaves the
// environment as it was (nothing of root's is at stake) but still sets the
// umask.
TEST(SealElevatedEnvironment, ARootProgramsChildrenGetOnlyTheChosenEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a root program and another account";
  const std::vector<std::string> given = {
      "PATH=/home/ann/bin:/usr/bin",
      "HOME=/home/ann",
      "LANG=xx_XX.UTF-8",
      "LC_ALL=/home/ann/locale",
      "LD_PRELOAD=/nonexistent/theirs.so",
      "LD_LIBRARY_PATH=/nonexistent/lib",
      "OPENSSL_CONF=/tmp/theirs.cnf",
      "OPENSSL_MODULES=/tmp/theirs",
      "GCONV_PATH=/tmp/gconv",
      "GIO_EXTRA_MODULES=/tmp/gio",
      "SSL_CERT_FILE=/tmp/ca.pem",
      "QUORVANTIDE_MACHINE_ROOT=/srv/machine",
      "QUORVANTIDE_PKEXEC=/tmp/prompt",
      "QV_SEALED_KEPT_TOO=not named",
      "QV_SEALED_KEPT=kept",
      "QV_SEALED_KEPT=a second, which does not count",
      "QV_SEALED_MORE=more",
  };
  // The children print their environment, each entry ended by a NUL, then
  // their umask.
  auto says = [](const std::vector<std::string>& environment) {
    std::string text;
    for (const std::string& entry : environment) text += entry + '\0';
    return text + "Umask:\t0022\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> runAs;  // setpriv's arguments, none for root
    std::string says;
  } cases[] = {
      {"root",
       {},
       says({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8", "QV_SEALED_KEPT=kept",
             "QV_SEALED_MORE=more"})},
      {"another account", {"--reuid=65534", "--regid=65534", "--clear-groups"}, says(given)},
  };
  for (const auto& c : cases) {
    std::string program = QV_SEALED_PROGRAM_PATH;
    std::vector<std::string> args;
    if (!c.runAs.empty()) {
      args = c.runAs;
      args.push_back(program);
      program = "/usr/bin/setpriv";
    }
    const mode_t kept = ::umask(0);
    auto run = platform::RunProcess(context::Context::Background(), program, args,
                                    {.env = given, .capture = platform::ProcessOptions::Capture::kStandardOutput});
    ::umask(kept);
    ASSERT_TRUE(run) << c.name << ": " << run.error().Message();
    EXPECT_EQ(run->exitCode, 0) << c.name;
    EXPECT_EQ(run->output, c.says) << c.name;
  }
}

}  // namespace
