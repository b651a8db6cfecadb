// The program and the updater agree on where a user's transactions lie,
// also for a user whose XDG_CONFIG_HOME points elsewhere: the program
// stages a transaction as that user, with that environment; the updater,
// as root and with nothing of the user's environment, finds it. Runs in a
// mount namespace of its own, where an account with a home in the test's
// folder exists (a copy of /etc/passwd laid over /etc, kOwnPasswdShell).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/ownpasswd.h"

namespace {

namespace fs = std::filesystem;

bool CanMakeAnAccount() {
  return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// An uid that the user database does not know.
uid_t FreeUid() {
  for (uid_t uid = 61400; uid < 61500; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

TEST(TransactionFolder, FoundByTheUpdaterWhateverXdgConfigHomeSays) {
  if (!CanMakeAnAccount()) GTEST_SKIP() << "needs root, unshare and setpriv";
  const uid_t uid = FreeUid();
  ASSERT_NE(uid, 0u);
  platform::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path home = dir / "home", elsewhere = dir / "elsewhere";
  for (const auto& folder : {home, elsewhere}) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    ::chmod(folder.c_str(), 0700);
  }
  std::ifstream system("/etc/passwd");
  std::stringstream passwd;
  passwd << system.rdbuf() << "qvxdg:x:" << uid << ":" << uid << "::" << home.string() << ":/bin/sh\n";
  std::ofstream(dir / "passwd") << passwd.str();

  const std::string probe = TRANSACTION_FOLDER_PROBE;
  const std::string u = std::to_string(uid);
  const std::string script =
      std::string(platform::testing::kOwnPasswdShell) +
      "id=$(setpriv --reuid=\"$2\" --regid=\"$2\" --clear-groups env HOME=\"$3\" XDG_CONFIG_HOME=\"$4\" \"$5\" stage)"
      " || exit 8\n"
      "exec env -i \"$5\" find \"$2\" \"$id\"\n";
  auto run = platform::RunProcess(
      context::Context::Background(), "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", (dir / "passwd").string(), u,
       home.string(), elsewhere.string(), probe},
      {.capture = platform::ProcessOptions::Capture::kBothStreams});
  ASSERT_TRUE(run) << run.error().Message();
  const fs::path transactions = home / ".config/Ostrevale/Quorvantide/updates/transactions";
  EXPECT_EQ(run->exitCode, 0) << run->output;
  EXPECT_EQ(run->output, transactions.string() + " " + u + "\n");
  EXPECT_FALSE(fs::exists(elsewhere / "Ostrevale")) << "the program kept its transactions where the updater never looks";
}

// A home under a linked folder (/home a link to /var/home, as on
// image-based systems) and a configuration folder kept with the dotfiles:
// the program stages where the links lead, and the updater, as root, finds
// the transaction there and reads its record, every folder held.
TEST(TransactionFolder, FoundAndReadByTheUpdaterUnderTheUsersLinks) {
  if (!CanMakeAnAccount()) GTEST_SKIP() << "needs root, unshare and setpriv";
  const uid_t uid = FreeUid();
  ASSERT_NE(uid, 0u);
  platform::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path real = dir / "var/home/qvlink", dotfiles = real / "dotfiles/config";
  fs::create_directories(dotfiles);
  for (const auto& folder : {real, real / "dotfiles", dotfiles}) {
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    ::chmod(folder.c_str(), 0700);
  }
  fs::create_directory_symlink(dir / "var/home", dir / "home");
  fs::create_directory_symlink(dotfiles, real / ".config");
  ASSERT_EQ(::lchown((real / ".config").c_str(), uid, uid), 0);
  std::ifstream system("/etc/passwd");
  std::stringstream passwd;
  passwd << system.rdbuf() << "qvlink:x:" << uid << ":" << uid << "::" << (dir / "home/qvlink").string()
         << ":/bin/sh\n";
  std::ofstream(dir / "passwd") << passwd.str();

  const std::string probe = TRANSACTION_FOLDER_PROBE;
  const std::string u = std::to_string(uid);
  const std::string script =
      std::string(platform::testing::kOwnPasswdShell) +
      "id=$(setpriv --reuid=\"$2\" --regid=\"$2\" --clear-groups env -u XDG_CONFIG_HOME HOME=\"$3\" \"$4\" stage)"
      " || exit 8\n"
      "exec env -i \"$4\" find \"$2\" \"$id\"\n";
  auto run = platform::RunProcess(
      context::Context::Background(), "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", (dir / "passwd").string(), u,
       (dir / "home/qvlink").string(), probe},
      {.capture = platform::ProcessOptions::Capture::kBothStreams});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->output;
  EXPECT_EQ(run->output, (dotfiles / "Ostrevale/Quorvantide/updates/transactions").string() + " " + u + "\n");
}

}  // namespace
