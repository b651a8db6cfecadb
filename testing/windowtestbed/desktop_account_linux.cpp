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
#include <optional>
#include <csignal>
#include <string>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/testing/wholefile.h"

namespace windowtestbed {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kFirstFreeId = 47200;
constexpr uid_t kLastFreeId = 48000;
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Where the runs hold their accounts' ids: root's alone, so that no
// account can take or keep an id from a run.
constexpr const char* kIdLocks = "/run/quorvantide-testmachine-accounts";

bool IdIsFree(uid_t id) { return ::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr; }
bool IsAnAccountOfARun(uid_t id) { return id >= kFirstFreeId && id < kLastFreeId && IdIsFree(id); }

// The id's lock, taken for as long as the descriptor stays open (an open
// file description's lock: no other descriptor of the process, no thread
// and no child releases it); none where another run holds the id.
errors::Result<std::optional<platform::UniqueFd>> HoldId(uid_t id) {
  auto folder = TRY(platform::ResolveTrustedFolder("/run", fs::path(kIdLocks).filename(), 0700));
  TRY(platform::CheckRootOnly(folder.fd.get(), folder.path));
  auto lock = TRY(platform::OpenAt(folder.fd.get(), std::to_string(id), O_RDWR | O_CREAT, 0600));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::optional<platform::UniqueFd>();
    return errors::Errorf("testbed: account id lock %u: %s", static_cast<unsigned>(id), std::strerror(errno));
  }
  return std::optional<platform::UniqueFd>(std::move(lock));
}

// Signals every process of the account, as the account (the kernel's
// kill(-1) of its own processes: none can fork past it).
void EndEveryProcessOf(uid_t id) {
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(1);
    ::kill(-1, SIGKILL);
    ::_exit(0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The ids this process holds, until it ends.
std::vector<platform::UniqueFd>& HeldIds() {
  static auto* held = new std::vector<platform::UniqueFd>();
  return *held;
}

// The id is taken for the run: whatever still runs under it was left by a
// run that ended without its clean-up.
errors::Result<bool> TakeId(uid_t id) {
  if (!IsAnAccountOfARun(id)) return false;
  auto held = TRY(HoldId(id));
  if (!held) return false;
  EndEveryProcessOf(id);
  HeldIds().push_back(std::move(*held));
  return true;
}

errors::Result<uid_t> ChooseId(const fs::path& home) {
  struct stat kept {};
  if (::stat(home.c_str(), &kept) == 0 && TRY(TakeId(kept.st_uid))) return kept.st_uid;
  for (uid_t id = kFirstFreeId; id < kLastFreeId; ++id) {
    if (TRY(TakeId(id))) return id;
  }
  return errors::Errorf("testbed: no free account id for the desktop account");
}

// The system's file with one line added, in the upper layer of the
// namespace's /etc.
errors::Result<void> WriteWithLine(const fs::path& system, const fs::path& copy, const std::string& line) {
  auto bytes = platform::testing::ReadWholeFile(system);
  if (!bytes) return errors::Errorf("testbed: cannot read %s", system.string());
  std::string text = std::move(*bytes);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  {
    std::ofstream out(copy, std::ios::trunc);
    out << text << line << '\n';
    if (!out.flush()) return errors::Errorf("testbed: cannot write %s", copy.string());
  }
  ::chmod(copy.c_str(), 0644);
  return errors::Ok();
}

// /etc of this namespace: the computer's /etc under an upper layer of the
// namespace's own (a tmpfs at layer, seen by this namespace alone) that
// holds the account files with the account's lines. A rename over the
// computer's files changes the lower layer only; ours stay on top.
errors::Result<void> OwnEtc(const fs::path& layer, const std::string& passwdLine, const std::string& groupLine) {
  std::error_code ec;
  fs::create_directories(layer, ec);
  if (ec) return errors::Errorf("testbed: cannot make %s: %s", layer.string(), ec.message());
  if (::mount("tmpfs", layer.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return errors::Errorf("testbed: %s: %s", layer.string(), std::strerror(errno));
  }
  const fs::path upper = layer / "upper";
  const fs::path work = layer / "work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) {
    return errors::Errorf("testbed: %s: %s", layer.string(), std::strerror(errno));
  }
  TRY(WriteWithLine("/etc/passwd", upper / "passwd", passwdLine));
  TRY(WriteWithLine("/etc/group", upper / "group", groupLine));
  const std::string options = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
  // No fallback to bind mounts of the files: the computer's next rename of
  // its account files would take the account away in the middle of the run.
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return errors::Errorf("testbed: the desktop account needs an overlay file system over /etc in the run's mount "
                          "namespace, and this computer refused one (%s); the run does not go on without it, as "
                          "the account would go with the computer's next rewrite of /etc/passwd",
                          std::strerror(errno));
  }
  return errors::Ok();
}

// Every file under the home given to id (a kept home whose id was taken
// since).
void GiveTo(const fs::path& home, uid_t id) {
  std::error_code ec;
  (void)!::lchown(home.c_str(), id, id);
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), id, id);
  }
}

}  // namespace

errors::Result<void> EnterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return errors::Errorf("testbed: mount namespace: %s", std::strerror(errno));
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
  account.uid = TRY(ChooseId(home));
  account.gid = account.uid;
  struct stat kept {};
  if (::stat(home.c_str(), &kept) != 0 || kept.st_uid != account.uid) GiveTo(home, account.uid);
  ::chmod(home.c_str(), 0700);
  const std::string id = std::to_string(account.uid);
  TRY(OwnEtc(home.parent_path() / "etc",
             account.name + ":x:" + id + ":" + id + ":Quorvantide test machine:" + home.string() + ":/bin/sh",
             account.name + ":x:" + id + ":"));
  // The account's runtime folder where a session would have it, in this
  // namespace alone.
  if (fs::is_directory("/run/user", ec)) {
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

void EndLeftAccount(const fs::path& home) {
  struct stat owner {};
  if (::lstat(home.c_str(), &owner) != 0 || !S_ISDIR(owner.st_mode)) return;
  if (!IsAnAccountOfARun(owner.st_uid)) return;
  auto held = HoldId(owner.st_uid);
  if (held && *held) EndEveryProcessOf(owner.st_uid);
}

void EndEveryProcessOf(const DesktopAccount& account) { EndEveryProcessOf(account.uid); }

errors::Result<void> PutTrustStore(const fs::path& store) {
  std::error_code ec;
  if (!fs::exists(kSystemTrustStore, ec)) return errors::Errorf("testbed: no system trust store to extend");
  // In the namespace's own layer of /etc, readable by the account: the
  // machine's own store may be root's alone.
  fs::copy_file(store, kSystemTrustStore, fs::copy_options::overwrite_existing, ec);
  if (ec) return errors::Errorf("testbed: cannot copy %s: %s", store.string(), ec.message());
  ::chmod(kSystemTrustStore, 0644);
  return errors::Ok();
}

bool CanReach(const DesktopAccount& account, const std::vector<fs::path>& paths) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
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

}  // namespace windowtestbed
