// The Linux realisation of the private-file table and the process-wide
// table itself.
//
// Identities are the platform's mapping of Windows accounts (identity.h):
// an effective uid 0 is an elevated token whose Administrators group may
// own what it creates.
#include "platform/privatefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/atomicwrite.h"
#include "platform/identity.h"
#include "platform/syserror.h"

namespace platform {

namespace detail {
// The test seam's way in (testing/privatefile_seam.cpp): replaces the
// process-wide table, gives the previous one.
PrivateFileCalls ExchangePrivateFileCalls(PrivateFileCalls table);
}  // namespace detail

namespace {

std::mutex tableMu;

PrivateFileCalls& tableLocked() {
  static PrivateFileCalls table = LinuxPrivateFileCalls();
  return table;
}

errors::Result<EffectiveToken> linuxToken() {
  EffectiveToken token{EffectiveUserSID(), {}};
  if (IsElevated()) token.groups.push_back({std::string(kAdministratorsSID), kGroupOwnerAttribute | 0x7});
  return token;
}

errors::Result<UniqueFd> linuxOpenNoFollow(const std::filesystem::path& path) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (fd || !errors::Is(fd.error(), ErrSymlink)) return fd;
  // The link itself, never its target: the rules then refuse it by kind.
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return MakeSysError("open", path.string(), errno);
  return UniqueFd(raw);
}

errors::Result<UniqueFd> linuxCreate(int dirfd, std::string_view name, std::string_view sddl) {
  if (sddl != OwnerOnlyDescriptor(EffectiveUserSID())) {
    return errors::Errorf("platform: unsupported security descriptor %q", sddl);
  }
  return CreateExclusiveAt(dirfd, name, 0600);
}

errors::Result<void> linuxRemoveOpen(int dirfd, std::string_view name, int fd) {
  auto st = TRY(Stat(fd));
  return RemoveAtIfSame(dirfd, name, st.id);
}

}  // namespace

std::vector<std::string> TokenOwnerSIDs(const EffectiveToken& token) {
  std::vector<std::string> owners{token.user};
  for (const TokenGroup& group : token.groups) {
    if (group.attributes & kGroupOwnerAttribute) owners.push_back(group.sid);
  }
  return owners;
}

std::string OwnerOnlyDescriptor(std::string_view sid) {
  return "O:" + std::string(sid) + "D:P(A;;GA;;;" + std::string(sid) + ")";
}

PrivateFileCalls LinuxPrivateFileCalls() {
  PrivateFileCalls t;
  t.effectiveToken = linuxToken;
  t.random16 = SystemRandom16;
  t.fileInfo = [](int fd) { return Stat(fd); };
  t.security = [](int fd, AccessListForm form) { return SecurityOf(fd, form); };
  t.openNoFollow = linuxOpenNoFollow;
  t.readAll = [](int fd) { return ReadAll(fd); };
  t.map = MapFile;
  t.createWithDescriptor = linuxCreate;
  t.removeOpen = linuxRemoveOpen;
  t.write = [](int fd, std::string_view bytes) { return WriteAll(fd, bytes); };
  t.sync = [](int fd) { return Sync(fd); };
  t.replace = [](int dirfd, std::string_view from, std::string_view to) { return ReplaceAt(dirfd, from, to); };
  t.makeFolders = [](const std::filesystem::path& path) { return MakeFolders(path, 0700); };
  return t;
}

PrivateFileCalls CurrentPrivateFileCalls() {
  std::lock_guard lock(tableMu);
  return tableLocked();
}

PrivateFileCalls detail::ExchangePrivateFileCalls(PrivateFileCalls table) {
  std::lock_guard lock(tableMu);
  return std::exchange(tableLocked(), std::move(table));
}

}  // namespace platform
