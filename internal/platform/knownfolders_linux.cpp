#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"

namespace platform {

namespace {

// ".." after a link is taken by the kernel from the link's target; the
// callers' lexical cleaning would take it from the text. Without "..", the
// text is cleaned here: "<root>/." or "<root>/" is the root itself, and the
// folders below it are joined and compared by name.
std::filesystem::path AsTheKernelReadsIt(std::string_view text) {
  if (HasDotDot(text)) return KernelPath(text);
  std::filesystem::path cleaned = std::filesystem::path(text).lexically_normal();
  if (cleaned.has_relative_path() && !cleaned.has_filename()) cleaned = cleaned.parent_path();
  return cleaned;
}

// The folder an elevated process holds as its machine root, or the nearest
// existing folder above a root still to be made: held for the life of the
// process, so that the decision stays about that folder.
struct Decided {
  errors::Result<std::filesystem::path> root;
  UniqueFd held;
};

// Whether an elevated process may take the machine root it was given: only
// when nobody but root could have made or changed the folders down to it.
// A root still to be made must have its nearest existing folder one that
// only root may make names in: in a sticky one (/tmp) another account
// could make the root first, laid out as it likes. A root that a user laid
// out, handed over by a start that kept the user's environment, would
// otherwise choose the System folder whose programs run as root.
Decided DecideAsRoot(const std::filesystem::path& root, const std::string& text) {
  auto refused = [&](const std::string& why) {
    return Decided{errors::Errorf("%w: the machine root %s (QUORVANTIDE_MACHINE_ROOT) is refused: %s",
                                  ErrFolderUnavailable, text, why),
                   UniqueFd()};
  };
  if (!root.is_absolute()) return refused("it is not an absolute path");
  std::filesystem::path at = root.lexically_normal();
  for (;;) {
    auto held = ResolveTrustedFolder(at);
    if (held) {
      if (at != root.lexically_normal()) {
        if (auto makeable = CheckFolderToMakeIn(held->fd.get(), held->path); !makeable) {
          return refused("it is still to be made in " + held->path.string() +
                         ", where another account than root may make it first (" + makeable.error().Message() + ")");
        }
      }
      return Decided{root, std::move(held->fd)};
    }
    if (!errors::Is(held.error(), ErrNotExist) || errors::Is(held.error(), ErrUnsafeFolder)) {
      return refused("another account than root could lay it out (" + held.error().Message() + ")");
    }
    if (at == at.root_path()) return refused("none of its folders exists");
    at = at.parent_path();
  }
}

}  // namespace

errors::Result<std::filesystem::path> MachineRoot() {
  const char* variable = std::getenv("QUORVANTIDE_MACHINE_ROOT");
  if (variable == nullptr || *variable == '\0') return std::filesystem::path("/");
  const std::string text(variable);
  // Decided once per text for the life of the process: a folder swapped
  // later cannot change the answer, and no call walks the chain again.
  static std::mutex mu;
  static std::map<std::string, Decided>* decided = new std::map<std::string, Decided>();
  std::lock_guard lock(mu);
  auto found = decided->find(text);
  if (found == decided->end()) {
    std::filesystem::path path = AsTheKernelReadsIt(text);
    Decided decision = ::geteuid() == 0 ? DecideAsRoot(path, text) : Decided{path, UniqueFd()};
    found = decided->emplace(text, std::move(decision)).first;
  }
  return found->second.root;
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
      case KnownFolder::kProgramFiles: return TRY(MachineRoot()) / "opt";
      case KnownFolder::kProgramData: return TRY(MachineRoot()) / "var/lib";
      case KnownFolder::kCommonPrograms: return TRY(MachineRoot()) / "usr/share/applications";
      case KnownFolder::kSystem: return TRY(MachineRoot()) / "usr/lib/quorvantide/system";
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
