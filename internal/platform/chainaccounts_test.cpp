// The chain rule judged by accounts other than root: the verdict comes from
// a probe run through setpriv as a second account, with links that
// accounts planted themselves and groups from the machine's own account
// databases. Needs root (to make the accounts and switch to them).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/files.h"
#include "platform/filelock.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// A user with a private group of its own, and a peer whose private group
// lists the user, so that the peer's group is shared with the peer.
constexpr const char* kUser = "qvchainuser";
constexpr const char* kPeer = "qvchainpeer";
// A group of the user and the peer.
constexpr const char* kShared = "qvchainshared";
constexpr uid_t kNobody = 65534;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

bool CanSwitchAccounts() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::optional<Account> UserNamed(const std::string& name) {
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

std::optional<gid_t> GroupNamed(const std::string& name) {
  const group* gr = ::getgrnam(name.c_str());
  if (gr == nullptr) return std::nullopt;
  return gr->gr_gid;
}

bool RunTool(const std::string& program, const std::vector<std::string>& args) {
  auto run = platform::RunProcess(context::Context::Background(), program, args);
  return run && run->exitCode == 0;
}

std::string MembersOf(const std::string& groupName) {
  std::string listed;
  if (const group* gr = ::getgrnam(groupName.c_str())) {
    for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) listed += (listed.empty() ? "" : ",") + std::string(*m);
  }
  return listed;
}

// The accounts are made once per machine and kept: another run of this
// test may be using them. Runs that would make them at once (a sanitizer
// build beside the plain one) take turns on a lock of their own, as the
// account tools race each other; a tool that finds the databases locked by
// some other program is tried again.
constexpr int kAccountAttempts = 50;

errors::Result<platform::UniqueFd> TakeAccountsTurn() {
  auto folder = TRY(platform::OpenFolderNoFollow(fs::temp_directory_path()));
  auto fd = TRY(platform::OpenAt(folder.get(), "qv-test-accounts.lock", O_RDWR | O_CREAT, 0600));
  TRY(platform::LockRange(fd.get(), platform::LockMode::kExclusive, 0, 0));
  return fd;
}

std::optional<Account> EnsureUser(const std::string& name) {
  for (int i = 0; i < kAccountAttempts && !UserNamed(name); ++i) {
    if (!RunTool("/usr/sbin/useradd",
                 {"--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name})) {
      ::usleep(100'000);
    }
  }
  return UserNamed(name);
}

bool EnsureMembers(const std::string& groupName, const std::string& members) {
  for (int i = 0; i < kAccountAttempts && MembersOf(groupName) != members; ++i) {
    if (!GroupNamed(groupName)) (void)RunTool("/usr/sbin/groupadd", {"--system", groupName});
    if (!RunTool("/usr/bin/gpasswd", {"-M", members, groupName})) ::usleep(100'000);
  }
  return MembersOf(groupName) == members;
}

class ChainAsAnotherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to act as another account";
    auto turn = TakeAccountsTurn();
    ASSERT_TRUE(turn) << turn.error().Message();
    auto user = EnsureUser(kUser);
    auto peer = EnsureUser(kPeer);
    ASSERT_TRUE(user && peer) << "could not make the test accounts";
    ASSERT_TRUE(EnsureMembers(kPeer, kUser)) << "the peer's group lists the user";
    ASSERT_TRUE(EnsureMembers(kShared, std::string(kUser) + "," + kPeer));
    auto shared = GroupNamed(kShared);
    ASSERT_TRUE(shared.has_value());
    user_ = *user;
    peer_ = *peer;
    shared_ = *shared;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    root_ = fs::canonical(dir_.path());
  }

  // The probe's verdict as the account, with its primary group and its
  // groups; root runs it as it is.
  std::string Probe(const Account& account, const std::string& mode, const fs::path& path) {
    std::vector<std::string> args;
    std::string program = QV_CHAIN_PROBE_PATH;
    if (account.uid != 0) {
      args = {"--reuid=" + std::to_string(account.uid), "--regid=" + std::to_string(account.gid), "--init-groups",
              program};
      program = "/usr/bin/setpriv";
    }
    args.push_back(mode);
    args.push_back(path.string());
    auto run = platform::RunProcess(context::Context::Background(), program, args);
    if (!run) return "not run: " + run.error().Message();
    std::string out = run->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A link at link to target, made by uid itself.
  void PlantLink(uid_t uid, const fs::path& target, const fs::path& link) {
    const std::string id = std::to_string(uid);
    ASSERT_TRUE(RunTool("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/ln", "-s",
                                         target.string(), link.string()}))
        << "link made as " << uid;
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, uid);
  }

  TempDir dir_;
  fs::path root_;
  Account user_, peer_;
  gid_t shared_ = 0;
};

// A folder of the user's own that a group may write: the user's private
// group is the user alone; any group that reaches another account is not.
TEST_F(ChainAsAnotherAccount, AFolderWritableByTheUsersPrivateGroupIsTheUsers) {
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool passes;
  } cases[] = {
      {"the user's private group may write", user_.gid, 0770, true},
      {"with the set-group-id bit, as on shared systems", user_.gid, 02775, true},
      {"a group of the user and another account", shared_, 0770, false},
      {"another account's private group that lists the user", peer_.gid, 0770, false},
      {"root's group", 0, 0770, false},
      {"a shared group that may only read", shared_, 0750, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path own = root_ / "own";
    fs::remove_all(own);
    fs::create_directories(own / "config");
    for (const fs::path& p : {own, own / "config"}) {
      ASSERT_EQ(::chown(p.c_str(), user_.uid, c.group), 0);
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    }
    const std::string verdict = Probe(user_, "folder", own / "config");
    EXPECT_EQ(verdict, c.passes ? "ok " + (own / "config").string() : "unsafe writer " + own.string());
  }
}

// Links in a folder that every account may write (a sticky /tmp): only the
// follower's, root's and the folder owner's are followed, whether the link
// stands for a folder on the way or for the last component.
TEST_F(ChainAsAnotherAccount, ALinkAnotherAccountPlantedInASharedFolderIsRefused) {
  const fs::path shared = root_ / "shared";
  const fs::path closed = root_ / "closed";
  const fs::path target = root_ / "target";
  fs::create_directories(target / "Quorvantide");
  fs::create_directory(shared);
  fs::create_directory(closed);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((target / "Quorvantide").c_str(), 0755), 0);
  PlantLink(kNobody, target, shared / "by-nobody");
  PlantLink(user_.uid, target, shared / "by-user");
  PlantLink(0, target, shared / "by-root");
  // A folder only root may write: whoever owns a link there, root put it.
  fs::create_symlink(target, closed / "given-away");
  ASSERT_EQ(::lchown((closed / "given-away").c_str(), kNobody, kNobody), 0);

  const Account root;
  struct Case {
    const char* name;
    Account follower;
    fs::path link;
    bool followed;
  } cases[] = {
      {"root, another account's link", root, shared / "by-nobody", false},
      {"root, a link of its own", root, shared / "by-root", true},
      {"the user, a link of its own", user_, shared / "by-user", true},
      {"the user, another account's link", user_, shared / "by-nobody", false},
      {"the user, root's link", user_, shared / "by-root", true},
      {"root, a link of root's closed folder that another account owns", root, closed / "given-away", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = "unsafe owner " + c.link.string();
    EXPECT_EQ(Probe(c.follower, "folder", c.link / "Quorvantide"),
              c.followed ? "ok " + (target / "Quorvantide").string() : refused);
    EXPECT_EQ(Probe(c.follower, "path", c.link), c.followed ? "ok " + target.string() : refused);
  }
}

}  // namespace
