// The acceptance rules of the checker's private files, over the table of
// operating-system calls.
#include "hubupdate/privatefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "seam/crypto/encoding.h"

namespace hubupdate {

namespace {

// Replaced by tests only, while no check runs.
PrivateFilePlatform& table() {
  static PrivateFilePlatform t = LinuxPrivateFilePlatform();
  return t;
}

}  // namespace

const PrivateFilePlatform& privateFiles() { return table(); }

PrivateFilePlatform setPrivateFilePlatform(PrivateFilePlatform replacement) {
  return std::exchange(table(), std::move(replacement));
}

// On Windows these run with the task pinned to its thread, because the
// effective token belongs to the thread; a Linux process has one effective
// user for all threads, so there is nothing to pin.
errors::Result<std::vector<std::string>> ownerSIDs() { return ownerSIDsLocked(); }

errors::Result<std::vector<std::string>> ownerSIDsLocked() {
  auto token = TRY(privateFiles().currentEffectiveToken());
  std::vector<std::string> owners{token.user};
  for (const TokenGroup& group : token.groups) {
    if (group.attributes & kSEGroupOwner) owners.push_back(group.sid);
  }
  return owners;
}

std::vector<std::string> permittedSIDs(std::string_view owner) {
  return {std::string(owner), std::string(kLocalSystemSID), std::string(kAdministratorsSID)};
}

errors::Result<platform::UniqueFd> openNoFollow(const std::filesystem::path& path) {
  return privateFiles().openFile(path);
}

errors::Result<bool> isOwnedRegularSingleLink(int fd) {
  auto info = TRY(privateFiles().queryFileInformation(fd));
  if (info.type != FileStandardInfo::Type::kRegular || info.links != 1) return false;
  auto security = TRY(privateFiles().queryFileSecurity(fd));
  auto owners = TRY(ownerSIDs());
  if (security.owner.empty()) return false;
  return std::find(owners.begin(), owners.end(), security.owner) != owners.end();
}

errors::Result<bool> isPrivateToOwner(int fd) {
  auto security = TRY(privateFiles().queryFileSecurity(fd));
  if (security.owner.empty() || !security.daclPresent || security.daclNull) return false;
  auto permitted = permittedSIDs(security.owner);
  for (const AccessControlEntry& ace : security.dacl) {
    switch (ace.type) {
      case kAccessAllowedACE:
        // Whatever it grants, an allow entry must name a permitted grantee.
        if (std::find(permitted.begin(), permitted.end(), ace.sid) == permitted.end()) return false;
        break;
      case kAccessDeniedACE:
      case kSystemAuditACE:
      case kSystemAlarmACE:
        break;
      default:
        // Object, callback and conditional entries cannot be judged.
        return false;
    }
  }
  return true;
}

namespace {

// The identity and size before and after must agree with what was read.
bool unchanged(const FileStandardInfo& before, const errors::Result<FileStandardInfo>& after, std::size_t read) {
  return after && after->id == before.id && after->size == before.size &&
         static_cast<std::uint64_t>(after->size) == read;
}

}  // namespace

errors::Result<std::optional<std::string>> readPrivateRegularFile(const std::filesystem::path& path) {
  auto fd = openNoFollow(path);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return std::optional<std::string>();
    return fd.error();
  }
  bool owned = TRY(isOwnedRegularSingleLink(fd->get()));
  bool private_ = owned ? TRY(isPrivateToOwner(fd->get())) : false;
  if (!owned || !private_) return errors::New("hubupdate: validator cache is not a private owned regular file");
  auto before = TRY(privateFiles().queryFileInformation(fd->get()));
  auto bytes = TRY(privateFiles().readFile(fd->get()));
  if (!unchanged(before, privateFiles().queryFileInformation(fd->get()), bytes.size())) {
    return errors::New("hubupdate: validator cache changed while reading");
  }
  return std::optional<std::string>(std::move(bytes));
}

errors::Result<void> withOwnedRegularFile(const std::filesystem::path& path,
                                          const std::function<errors::Result<void>(std::string_view)>& use) {
  auto fd = TRY(openNoFollow(path));
  if (!TRY(isOwnedRegularSingleLink(fd.get()))) {
    return errors::New("hubupdate: artifact is not an owned unlinked regular file");
  }
  auto before = TRY(privateFiles().queryFileInformation(fd.get()));
  if (before.size < 0) return errors::New("hubupdate: artifact changed while reading");
  auto mapping = TRY(privateFiles().mapFile(fd.get(), static_cast<std::size_t>(before.size)));
  auto used = use(mapping.bytes());
  // A change seen afterwards outranks what use() made of the bytes.
  if (!unchanged(before, privateFiles().queryFileInformation(fd.get()), mapping.bytes().size())) {
    return errors::New("hubupdate: artifact changed while reading");
  }
  return used;
}

std::string ownerOnlySDDL(std::string_view sid) {
  return "O:" + std::string(sid) + "D:P(A;;GA;;;" + std::string(sid) + ")";
}

platform::AtomicWriteOptions privateTempOptions(std::string sddl) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".catalog-check-";
  options.temp_suffix = ".tmp";
  options.attempts = 100;
  options.no_free_name = errors::New("hubupdate: create unique validator cache temp file");
  options.random16 = [] { return privateFiles().randomBytes(16); };
  options.steps.create = [sddl = std::move(sddl)](int dirfd, std::string_view name) {
    return privateFiles().createWindowsFile(dirfd, name, sddl);
  };
  options.steps.accept = [](int fd) -> errors::Result<void> {
    if (!TRY(isPrivateToOwner(fd))) return errors::New("created validator cache is not private");
    return errors::Ok();
  };
  options.steps.write = [](int fd, std::string_view bytes) { return privateFiles().writeFile(fd, bytes); };
  options.steps.sync = [](int fd) { return privateFiles().flushFile(fd); };
  options.steps.replace = [](int dirfd, std::string_view from, std::string_view to) {
    return privateFiles().renameFile(dirfd, from, to);
  };
  options.steps.remove = [](int dirfd, std::string_view name, int fd) -> errors::Result<void> {
    // discardPrivateTemp closes what it is given; the write closes its own.
    PrivateTemp temp{platform::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), dirfd, std::string(name)};
    if (!temp.fd) return platform::MakeSysError("fcntl", name, errno);
    return discardPrivateTemp(temp);
  };
  // A written and flushed file whose close or rename failed stays.
  options.removal = platform::AtomicWriteOptions::Removal::kUntilFlushed;
  return options;
}

errors::Result<PrivateTemp> createPrivateTemp(int dirfd) {
  auto owners = TRY(ownerSIDsLocked());
  auto temp = TRY(platform::CreateTempAt(dirfd, privateTempOptions(ownerOnlySDDL(owners.front()))));
  return PrivateTemp{std::move(temp.fd), dirfd, std::move(temp.name)};
}

errors::Result<void> discardPrivateTemp(PrivateTemp& temp) {
  auto removed = privateFiles().setWindowsFileInformation(temp.dirfd, temp.name, temp.fd.get());
  int close_err = temp.fd.Close();
  std::optional<errors::Error> close_failure;
  if (close_err != 0) close_failure = platform::MakeSysError("close", temp.name, close_err);
  if (!removed) {
    errors::Error failure =
        errors::Errorf("hubupdate: remove validator cache temp file %s: %w", temp.name, removed.error());
    if (close_failure) return errors::Join(failure, *close_failure);
    return failure;
  }
  if (close_failure) {
    return errors::Errorf("hubupdate: remove validator cache temp file %s: %w", temp.name, *close_failure);
  }
  return errors::Ok();
}

}  // namespace hubupdate
