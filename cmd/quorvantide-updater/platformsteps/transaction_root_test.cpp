// Which desktop user holds a transaction, on real folders: profiles as
// logind's session records give them, and the selection among them.
#include "platformsteps/transaction_root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/tempdir.h"
#include "testsupport/processes.h"

namespace platformsteps {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

class TransactionRootTest : public ::testing::Test {
 protected:
  fs::path Roaming(const std::string& user) const { return dir_ / user / ".config"; }
  void Hold(const std::string& user, const std::string& id = kId) {
    auto folder = Roaming(user) / "Ostrevale/Quorvantide/updates/transactions" / id;
    fs::create_directories(folder);
    std::ofstream(folder / "transaction.json") << "{}";
  }
  fs::path Transactions(const std::string& user) const {
    return Roaming(user) / "Ostrevale/Quorvantide/updates/transactions";
  }
  platform::testing::TempDir dir_;
};

TEST_F(TransactionRootTest, TheOneUserHoldingTheTransaction) {
  Hold("ann");
  Hold("bob", "fedcba9876543210fedcba9876543210");
  fs::create_directories(Transactions("eve") / kId / "transaction.json");  // a folder of that name
  std::vector<DesktopProfile> profiles = {
      {1001, 1001, Roaming("eve")}, {1002, 1002, Roaming("bob")}, {1003, 1003, Roaming("ann")}};
  auto root = SelectTransactionRoot(profiles, kId);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->transactions, Transactions("ann"));
  EXPECT_EQ(root->owner, 1003u);

  // The same folder under two spellings: one match, the later owner.
  profiles.push_back({1004, 1004, Roaming("ann")});
  root = SelectTransactionRoot(profiles, kId);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->owner, 1004u);

  Hold("bob");
  auto both = SelectTransactionRoot(profiles, kId);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "quorvantide-updater: transaction exists in multiple desktop profiles");
}

// Root looks at what lies in the user's folders as it stands: a link there,
// at the file or at a folder below the user's configuration folder, counts
// as no transaction, wherever it leads.
TEST_F(TransactionRootTest, ALinkInTheUsersTransactionFoldersCountsAsNone) {
  Hold("ann");
  struct Case {
    const char* name;
    fs::path link;    // below eve's transactions folder
    fs::path target;  // a real transaction's file or folder
  } cases[] = {
      {"the file a link", fs::path(kId) / "transaction.json", Transactions("ann") / kId / "transaction.json"},
      {"the transaction's folder a link", kId, Transactions("ann") / kId},
      {"the transactions folder a link", "", Transactions("ann")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "eve");
    const fs::path link = c.link.empty() ? Transactions("eve") : Transactions("eve") / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(c.target, link);
    auto none = SelectTransactionRoot({{1001, 1001, Roaming("eve")}}, kId);
    ASSERT_FALSE(none) << none->transactions;
    EXPECT_TRUE(errors::Is(none.error(), ErrTransactionUnavailable)) << none.error().Message();
    auto ann = SelectTransactionRoot({{1001, 1001, Roaming("eve")}, {1003, 1003, Roaming("ann")}}, kId);
    ASSERT_TRUE(ann) << ann.error().Message();
    EXPECT_EQ(ann->owner, 1003u);
  }
}

// Another signed-in account lays the identifier it read from the prompt's
// command line in its own folder: only the asker's profile is looked in.
TEST_F(TransactionRootTest, OnlyTheAskersProfileCountsWhenTheAskerIsKnown) {
  Hold("ann");
  Hold("eve");
  const std::vector<DesktopProfile> sessions = {{1001, 1001, Roaming("eve")}, {1003, 1003, Roaming("ann")}};
  auto asked = SelectTransactionRoot(AskersProfiles(sessions, 1003u), kId);
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(asked->transactions, Transactions("ann"));
  EXPECT_EQ(asked->owner, 1003u);

  // Asker unknown, or root (an asker that ended and left the updater to
  // init): no profile is looked in, however many hold the identifier.
  for (std::optional<uid_t> asking : {std::optional<uid_t>(), std::optional<uid_t>(0)}) {
    EXPECT_TRUE(AskersProfiles(sessions, asking).empty());
    auto none = SelectTransactionRoot(AskersProfiles(sessions, asking), kId);
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), ErrTransactionUnavailable));
  }
  Hold("eve", "fedcba9876543210fedcba9876543210");
  for (std::optional<uid_t> asking : {std::optional<uid_t>(), std::optional<uid_t>(0)}) {
    auto one = SelectTransactionRoot(AskersProfiles(sessions, asking), "fedcba9876543210fedcba9876543210");
    ASSERT_FALSE(one) << "held by one signed-in account only";
    EXPECT_TRUE(errors::Is(one.error(), ErrTransactionUnavailable));
  }
  // An asker neither signed in nor in the user database holds nothing.
  auto nobody = SelectTransactionRoot(AskersProfiles(sessions, 4294967u), kId);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(errors::Is(nobody.error(), ErrTransactionUnavailable));
}

TEST_F(TransactionRootTest, AnIdentifierOfAnotherFormTouchesNoPath) {
  // A profile whose folder would match each hostile identifier, were it
  // used as a path.
  for (const char* name : {"..", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                           "0123456789abcdef0123456789abcdef0"}) {
    fs::create_directories(Transactions("ann") / name);
    std::ofstream(Transactions("ann") / name / "transaction.json") << "{}";
  }
  fs::create_directories(Transactions("ann") / "x");
  std::ofstream(Transactions("ann") / "transaction.json") << "{}";
  const std::vector<DesktopProfile> profiles = {{1001, 1001, Roaming("ann")}};
  for (const char* id : {"", "..", "../../../../../../../../../../etc", "0123456789ABCDEF0123456789ABCDEF",
                         "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                         "x/../0123456789abcdef0123456789ab", "0123456789abcdef/../456789abcdef"}) {
    auto root = SelectTransactionRoot(profiles, id);
    ASSERT_FALSE(root) << id;
    EXPECT_TRUE(errors::Is(root.error(), ErrTransactionUnavailable)) << id;
  }
}

TEST_F(TransactionRootTest, NobodySignedIn) {
  auto none = SelectTransactionRoot({}, kId);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrTransactionUnavailable));
  auto empty = LogindDesktopProfiles(dir_ / "no-sessions");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrTransactionUnavailable));
}

TEST_F(TransactionRootTest, GraphicalSessionsOfLogind) {
  // Accounts of the user database: root's home is "/root"; uid 4294967 has
  // no account.
  auto sessions = dir_ / "sessions";
  fs::create_directories(sessions);
  auto session = [&](const char* name, const std::string& text) { std::ofstream(sessions / name) << text; };
  session("c1", "UID=0\nUSER=root\nACTIVE=1\nTYPE=x11\nCLASS=user\nDISPLAY=:0\n");
  session("c2", "UID=0\nUSER=root\nTYPE=wayland\nCLASS=user\n");
  session("c3", "UID=0\nUSER=root\nTYPE=tty\nCLASS=user\n");
  session("c4", "UID=0\nUSER=root\nTYPE=x11\nCLASS=greeter\n");
  session("c5", "UID=4294967\nTYPE=x11\nCLASS=user\n");
  session("c6", "UID=0x1\nTYPE=x11\nCLASS=user\n");
  auto profiles = LogindDesktopProfiles(sessions);
  ASSERT_TRUE(profiles) << profiles.error().Message();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].uid, 0u);
  EXPECT_EQ((*profiles)[0].gid, 0u);
  EXPECT_EQ((*profiles)[0].roaming, "/root/.config");
  EXPECT_EQ((*profiles)[0].environment,
            (std::vector<std::string>{"HOME=/root", "USER=root", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "XDG_RUNTIME_DIR=/run/user/0", "DISPLAY=:0"}));

  fs::remove(sessions / "c1");
  fs::remove(sessions / "c2");
  auto none = LogindDesktopProfiles(sessions);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrTransactionUnavailable));
}

// The relaunched program gets the display of the session it ran in, as
// its leader has it: a second Wayland socket, a display manager's
// Xauthority file. A leader of another account says nothing; logind's
// record and the usual first socket fill in.
TEST_F(TransactionRootTest, TheSessionsDisplayFromItsLeader) {
  auto sessions = dir_ / "sessions";
  fs::create_directories(sessions);
  auto leader = [](std::vector<std::string> prefix) {
    std::vector<std::string> args = std::move(prefix);
    for (const char* a : {"/usr/bin/env", "-i", "WAYLAND_DISPLAY=wayland-1", "XAUTHORITY=/run/user/0/gdm/Xauthority",
                          "LANG=C", "/bin/sleep", "600"}) {
      args.emplace_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  };
  const pid_t own = leader({});
  const pid_t other = leader({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The leaders' environments are there once they run what they were given.
  auto runs = [](pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
      if (testsupport::CommandLine(pid).starts_with(std::string("/bin/sleep\0", 11))) return true;
      ::usleep(10000);
    }
    return false;
  };
  ASSERT_TRUE(runs(own) && runs(other));
  const std::string base = "UID=0\nUSER=root\nTYPE=wayland\nCLASS=user\nDISPLAY=:0\nLEADER=";
  const struct {
    const char* name;
    pid_t leader;
    std::vector<std::string> display;
  } cases[] = {
      {"the account's own leader", own,
       {"WAYLAND_DISPLAY=wayland-1", "XAUTHORITY=/run/user/0/gdm/Xauthority", "DISPLAY=:0"}},
      {"another account's leader", other, {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(sessions / "c1") << base << c.leader << "\n";
    auto profiles = LogindDesktopProfiles(sessions);
    ASSERT_TRUE(profiles) << profiles.error().Message();
    ASSERT_EQ(profiles->size(), 1u);
    std::vector<std::string> want = {"HOME=/root", "USER=root", "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=/run/user/0"};
    want.insert(want.end(), c.display.begin(), c.display.end());
    EXPECT_EQ((*profiles)[0].environment, want);
  }
  for (pid_t pid : {own, other}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace platformsteps
