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

// The checker reads every entry an access list names.
constexpr platform::AccessListForm kAccessListForm = platform::AccessListForm::kEveryNamedEntry;

platform::PrivateFileCalls privateFiles() { return platform::CurrentPrivateFileCalls(); }

}  // namespace

// On Windows these run with the task pinned to its thread, because the
// effective token belongs to the thread; a Linux process has one effective
// user for all threads, so there is nothing to pin.
errors::Result<std::vector<std::string>> ownerSIDs() { return ownerSIDsLocked(); }

errors::Result<std::vector<std::string>> ownerSIDsLocked() {
  return platform::TokenOwnerSIDs(TRY(privateFiles().effectiveToken()));
}

std::vector<std::string> permittedSIDs(std::string_view owner) {
  return {std::string(owner), std::string(platform::kLocalSystemSID), std::string(platform::kAdministratorsSID)};
}

errors::Result<platform::UniqueFd> openNoFollow(const std::filesystem::path& path) {
  return privateFiles().openNoFollow(path);
}

errors::Result<bool> isOwnedRegularSingleLink(int fd) {
  const platform::PrivateFileCalls calls = privateFiles();
  auto info = TRY(calls.fileInfo(fd));
  if (!info.IsRegular() || info.links != 1) return false;
  auto security = TRY(calls.security(fd, kAccessListForm));
  auto owners = TRY(ownerSIDs());
  if (security.owner.empty()) return false;
  return std::find(owners.begin(), owners.end(), security.owner) != owners.end();
}

errors::Result<bool> isPrivateToOwner(int fd) {
  auto security = TRY(privateFiles().security(fd, kAccessListForm));
  if (security.owner.empty()) return false;
  // No list, a null one or an entry that cannot be judged (object,
  // callback, conditional) is no; deny, audit and alarm entries are skipped.
  platform::AllowedEntries allowed = platform::AllowedEntriesOf(security, true);
  if (!allowed.judged) return false;
  auto permitted = permittedSIDs(security.owner);
  for (const platform::AllowedEntry& ace : allowed.entries) {
    // Whatever it grants, an allow entry must name a permitted grantee.
    if (std::find(permitted.begin(), permitted.end(), ace.sid) == permitted.end()) return false;
  }
  return true;
}

namespace {

// The identity and size before and after must agree with what was read.
bool unchanged(const platform::FileInfo& before, const errors::Result<platform::FileInfo>& after, std::size_t read) {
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
  auto before = TRY(privateFiles().fileInfo(fd->get()));
  auto bytes = TRY(privateFiles().readAll(fd->get()));
  if (!unchanged(before, privateFiles().fileInfo(fd->get()), bytes.size())) {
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
  auto before = TRY(privateFiles().fileInfo(fd.get()));
  if (before.size < 0) return errors::New("hubupdate: artifact changed while reading");
  auto mapping = TRY(privateFiles().map(fd.get(), static_cast<std::size_t>(before.size)));
  auto used = use(mapping.bytes());
  // A change seen afterwards outranks what use() made of the bytes.
  if (!unchanged(before, privateFiles().fileInfo(fd.get()), mapping.bytes().size())) {
    return errors::New("hubupdate: artifact changed while reading");
  }
  return used;
}

std::string ownerOnlySDDL(std::string_view sid) { return platform::OwnerOnlyDescriptor(sid); }

platform::AtomicWriteOptions privateTempOptions(std::string sddl) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".catalog-check-";
  options.temp_suffix = ".tmp";
  options.attempts = 100;
  options.no_free_name = errors::New("hubupdate: create unique validator cache temp file");
  options.random16 = [] { return privateFiles().random16(); };
  options.steps.create = [sddl = std::move(sddl)](int dirfd, std::string_view name) {
    return privateFiles().createWithDescriptor(dirfd, name, sddl);
  };
  options.steps.accept = [](int fd) -> errors::Result<void> {
    if (!TRY(isPrivateToOwner(fd))) return errors::New("created validator cache is not private");
    return errors::Ok();
  };
  options.steps.write = [](int fd, std::string_view bytes) { return privateFiles().write(fd, bytes); };
  options.steps.sync = [](int fd) { return privateFiles().sync(fd); };
  options.steps.replace = [](int dirfd, std::string_view from, std::string_view to) {
    return privateFiles().replace(dirfd, from, to);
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
  auto removed = privateFiles().removeOpen(temp.dirfd, temp.name, temp.fd.get());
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
