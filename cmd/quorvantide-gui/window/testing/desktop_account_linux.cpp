/*
 * Gives a test a desktop account of its own on Linux while the system's files stay unwritten:
 * extended copies of the account files are bind-mounted over the originals. EnterOwnMountNamespace
 * has to come first, since it confines those mounts to this process; MakeDesktopAccount then
 * settles the id, the home, the records and the runtime folder. The mounts and changes of owner
 * need root's privileges. BindTrustStore covers the certificate list in the same way, and CanReach
 * tests file access as the account.
 */
#include "desktop_account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/testing/wholefile.h"

namespace gui::testing {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kFirstFreeId = 47200;
constexpr uid_t kLastFreeId = 48000;
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// The number serves as both user and group id, so it must be unused in both databases.
bool IdIsFree(uid_t id) { return ::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr; }

// Prefers the id that already owns a kept home, so its files need no new owner. A home owned by
// 47203 yields 47203 if that is still free; one just created by root has owner 0, outside the
// range, and gets the first free id from 47200 to 47999.
errors::Result<uid_t> ChooseId(const fs::path& home) {
  struct stat kept {};
  if (::stat(home.c_str(), &kept) == 0 && kept.st_uid >= kFirstFreeId && kept.st_uid < kLastFreeId &&
      IdIsFree(kept.st_uid)) {
    return kept.st_uid;
  }
  for (uid_t id = kFirstFreeId; id < kLastFreeId; ++id) {
    if (IdIsFree(id)) return id;
  }
  return errors::Errorf("testbed: no free account id for the desktop account");
}

errors::Result<void> Bind(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errors::Errorf("testbed: bind %s over %s: %s", source.string(), target.string(), std::strerror(errno));
  }
  return errors::Ok();
}

// The system's file with one line added, kept beside the home and bound
// over the system's.
errors::Result<void> BindWithLine(const fs::path& system, const fs::path& copy, const std::string& line) {
  auto bytes = platform::testing::ReadWholeFile(system);
  if (!bytes) return errors::Errorf("testbed: cannot read %s", system.string());
  std::string text = std::move(*bytes);
  // Without this, a file lacking its final newline would run its last record and the added one
  // together.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  {
    // The inner block closes the file before its mode is changed and it is bound.
    std::ofstream out(copy, std::ios::trunc);
    out << text << line << '\n';
    if (!out.flush()) return errors::Errorf("testbed: cannot write %s", copy.string());
  }
  ::chmod(copy.c_str(), 0644);
  return Bind(copy, system);
}

// Every file under the home given to id (a kept home whose id was taken
// since).
void GiveTo(const fs::path& home, uid_t id) {
  std::error_code ec;
  (void)!::lchown(home.c_str(), id, id);
  // lchown changes a symbolic link itself, so a link in the home cannot pass a file outside it to
  // the account.
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), id, id);
  }
}

}  // namespace

errors::Result<void> EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return errors::Errorf("testbed: mount namespace: %s", std::strerror(errno));
  // A new namespace can still share mount events with the one it was copied from. Making the whole
  // tree private keeps the later binds from spreading to the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errors::Errorf("testbed: private mounts: %s", std::strerror(errno));
  }
  return errors::Ok();
}

errors::Result<DesktopAccount> MakeDesktopAccount(const fs::path& home) {
  DesktopAccount account{.name = kDesktopAccountName, .home = home};
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return errors::Errorf("testbed: cannot make %s: %s", home.string(), ec.message());
  // The id must be chosen before the records are bound: afterwards the account's own entry would
  // make it look taken.
  account.uid = TRY(ChooseId(home));
  account.gid = account.uid;
  struct stat kept {};
  if (::stat(home.c_str(), &kept) != 0 || kept.st_uid != account.uid) GiveTo(home, account.uid);
  ::chmod(home.c_str(), 0700);
  const fs::path records = home.parent_path();
  const std::string id = std::to_string(account.uid);
  TRY(BindWithLine("/etc/passwd", records / "passwd",
                   account.name + ":x:" + id + ":" + id + ":Quorvantide test machine:" + home.string() + ":/bin/sh"));
  TRY(BindWithLine("/etc/group", records / "group", account.name + ":x:" + id + ":"));
  // The account's runtime folder where a session would have it, in this
  // namespace alone.
  if (fs::is_directory("/run/user", ec)) {
    // The empty tmpfs covers folders of real sessions, so the mkdir below cannot meet an existing
    // one.
    if (::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return errors::Errorf("testbed: /run/user: %s", std::strerror(errno));
    }
    const fs::path runtime = fs::path("/run/user") / id;
    if (::mkdir(runtime.c_str(), 0700) != 0 || ::chown(runtime.c_str(), account.uid, account.gid) != 0) {
      return errors::Errorf("testbed: %s: %s", runtime.string(), std::strerror(errno));
    }
  }
  return account;
}

errors::Result<void> BindTrustStore(const fs::path& store, const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(kSystemTrustStore, ec)) return errors::Errorf("testbed: no system trust store to extend");
  // Readable by the account: the machine's own store may be root's alone.
  const fs::path copy = folder / "ca-certificates.crt";
  // The bind hides the system's list entirely, so the store must itself hold every certificate the
  // programs need.
  fs::copy_file(store, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return errors::Errorf("testbed: cannot copy %s: %s", store.string(), ec.message());
  ::chmod(copy.c_str(), 0644);
  return Bind(copy, kSystemTrustStore);
}

// Asks from a child process, because giving up root's ids cannot be undone in the caller. With no
// paths the answer is true if the child could take on the account's ids.
bool CanReach(const DesktopAccount& account, const std::vector<fs::path>& paths) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Groups go first and the user id last, since without root's user id the process could no
    // longer change its groups. The real ids must change too, as access() judges by them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0) {
      ::_exit(1);
    }
    for (const auto& path : paths) {
      if (::access(path.c_str(), R_OK) != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace gui::testing
