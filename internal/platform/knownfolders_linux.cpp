#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"

namespace platform {

namespace {

// ".." after a link is taken by the kernel from the link's target; the
// callers' lexical cleaning would take it from the text.
std::filesystem::path AsTheKernelReadsIt(std::string_view text) {
  if (HasDotDot(text)) return KernelPath(text);
  return std::filesystem::path(text);
}

// Whether an elevated process may take the machine root it was given: only
// when nobody but root could have made or changed the folders down to it
// (the path itself, or for one still to be made its nearest existing
// folder). A root that a user laid out, handed over by a start that kept
// the user's environment, would otherwise choose the System folder whose
// programs run as root.
bool RootOnlyChain(const std::filesystem::path& root) {
  if (!root.is_absolute()) return false;
  std::filesystem::path at = root.lexically_normal();
  for (;;) {
    auto held = ResolveTrustedFolder(at);
    if (held) return true;
    if (!errors::Is(held.error(), ErrNotExist) || errors::Is(held.error(), ErrUnsafeFolder)) return false;
    if (at == at.root_path()) return false;
    at = at.parent_path();
  }
}

}  // namespace

std::filesystem::path MachineRoot() {
  const char* root = std::getenv("QUORVANTIDE_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  std::filesystem::path path = AsTheKernelReadsIt(root);
  if (::geteuid() == 0 && !RootOnlyChain(path)) return "/";
  return path;
}

namespace {

// A per-user folder from its XDG variable or a path under the home folder.
errors::Result<std::filesystem::path> UserFolder(const char* variable, const char* under_home) {
  // An elevated process takes no path from an unprivileged user's
  // environment: as root only the home folder of root counts.
  if (geteuid() != 0) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return AsTheKernelReadsIt(v);
  }
  const char* home = geteuid() != 0 ? std::getenv("HOME") : "/root";
  if (home == nullptr || home[0] != '/') {
    return errors::Errorf("%w: %s: no home folder", ErrFolderUnavailable, variable);
  }
  return AsTheKernelReadsIt(home) / under_home;
}

}  // namespace

errors::Result<std::filesystem::path> AccountConfigFolder(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return errors::Errorf("%w: account %d is unknown", ErrFolderUnavailable, static_cast<long long>(uid));
  }
  std::filesystem::path home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (!home.is_absolute()) {
    return errors::Errorf("%w: account %d has no absolute home folder", ErrFolderUnavailable,
                          static_cast<long long>(uid));
  }
  return (home / ".config").lexically_normal();
}

namespace {

std::mutex& TableMutex() {
  static std::mutex mu;  // guards CurrentTable()
  return mu;
}

KnownFolderTable& CurrentTable() {
  static KnownFolderTable table = LinuxKnownFolders();
  return table;
}

}  // namespace

KnownFolderTable LinuxKnownFolders() {
  return [](KnownFolder folder) -> errors::Result<std::filesystem::path> {
    switch (folder) {
      case KnownFolder::kRoamingAppData: return UserFolder("XDG_CONFIG_HOME", ".config");
      case KnownFolder::kAccountConfig: return AccountConfigFolder(::geteuid());
      case KnownFolder::kLocalAppData: return UserFolder("XDG_DATA_HOME", ".local/share");
      case KnownFolder::kProgramFiles: return MachineRoot() / "opt";
      case KnownFolder::kProgramData: return MachineRoot() / "var/lib";
      case KnownFolder::kCommonPrograms: return MachineRoot() / "usr/share/applications";
      case KnownFolder::kSystem: return MachineRoot() / "usr/lib/quorvantide/system";
    }
    return errors::Errorf("%w: unknown folder", ErrFolderUnavailable);
  };
}

errors::Result<std::filesystem::path> GetKnownFolder(KnownFolder folder) {
  KnownFolderTable table;
  {
    std::lock_guard lock(TableMutex());
    table = CurrentTable();
  }
  return table(folder);
}

KnownFolderTable SetKnownFolders(KnownFolderTable table) {
  std::lock_guard lock(TableMutex());
  KnownFolderTable previous = std::move(CurrentTable());
  CurrentTable() = table ? std::move(table) : LinuxKnownFolders();
  return previous;
}

}  // namespace platform
