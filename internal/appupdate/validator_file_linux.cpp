// The validator's file on Linux: private folder, private regular file, a
// lock file beside it and the platform's atomic write.
//
// The checks of a private file here are the narrow form the validator
// needs (owner the user, no access for anyone else, one link, a regular
// file, opened without following a link, in a folder reached by the
// platform's folder rule).
#include <fcntl.h>

#include "appupdate/unsafe_state.h"
#include "appupdate/validator.h"
#include "platform/filelock.h"
#include "platform/files.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kValidatorLimit = 1'048'576;

errors::Error unsafe(const errors::Error& cause) { return errors::Errorf("%w: %v", ErrUnsafeUpdateState, cause); }

errors::Result<bool> ownerOnly(int fd) {
  auto info = TRY(platform::Stat(fd));
  auto entries = TRY(platform::AccessEntries(fd));
  return platform::IsOwnerOnly(info, entries, platform::CurrentOwner());
}

// The file's bytes, nullopt when it does not exist.
errors::Result<std::optional<std::string>> readPrivateAt(int dirfd, const std::string& name) {
  auto fd = platform::OpenAt(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return std::nullopt;
    if (errors::Is(fd.error(), platform::ErrSymlink)) return errors::New("appupdate: update file is linked or not regular");
    return fd.error();
  }
  auto info = TRY(platform::Stat(fd->get()));
  if (!info.IsRegular() || info.links != 1) return errors::New("appupdate: update file is linked or not regular");
  if (info.size < 0 || static_cast<std::uint64_t>(info.size) > kValidatorLimit) {
    return errors::New("appupdate: update file exceeds its size limit");
  }
  if (!TRY(ownerOnly(fd->get()))) return errors::New("appupdate: update file is not private");
  std::string bytes = TRY(platform::ReadAtMost(fd->get(), kValidatorLimit + 1));
  if (bytes.size() > kValidatorLimit) return errors::New("appupdate: transaction file exceeds its size limit");
  return bytes;
}

errors::Result<std::optional<catalogValidator>> loadAt(int dirfd, const std::string& name) {
  auto bytes = readPrivateAt(dirfd, name);
  if (!bytes) return errors::Errorf("appupdate: read channel validator: %w", bytes.error());
  if (!*bytes) return std::nullopt;
  return TRY(parseValidator(**bytes));
}

// The folder, created owner-only where missing; an existing one must be
// private.
errors::Result<platform::TrustedFolder> makePrivateFolder(const fs::path& folder) {
  auto held = TRY(platform::ResolveTrustedFolder(folder, {}, 0700));
  if (!TRY(ownerOnly(held.fd.get()))) return errors::New("appupdate: existing update directory is not private");
  return held;
}

// The lock file beside the validator; it is never removed, so every
// process locks the same file.
errors::Result<platform::UniqueFd> openLockFile(int dirfd, const std::string& validator_name) {
  auto fd = TRY(platform::OpenAt(dirfd, "." + validator_name + ".lock", O_RDWR | O_CREAT, 0600));
  auto info = TRY(platform::Stat(fd.get()));
  if (!info.IsRegular() || info.links != 1) return errors::New("appupdate: update file is linked or not regular");
  if (!TRY(ownerOnly(fd.get()))) return errors::New("appupdate: update file is not private");
  return fd;
}

}  // namespace

errors::Result<std::optional<catalogValidator>> loadValidator(const fs::path& path) {
  auto folder = platform::ResolveTrustedFolder(path.parent_path());
  if (!folder) {
    if (errors::Is(folder.error(), platform::ErrNotExist) && !errors::Is(folder.error(), platform::ErrUnsafeFolder)) {
      return std::nullopt;
    }
    return errors::Errorf("appupdate: read channel validator: %w", folder.error());
  }
  return loadAt(folder->fd.get(), path.filename().string());
}

errors::Result<void> updateValidator(const fs::path& path, const ValidatorChange& change,
                                     const platform::AtomicWriteSteps& steps) {
  if (path.empty() || path.filename().empty()) {
    return unsafe(errors::New("appupdate: invalid channel validator path or generation"));
  }
  const std::string name = path.filename().string();
  auto folder = makePrivateFolder(path.parent_path());
  if (!folder) return unsafe(folder.error());
  auto lock = openLockFile(folder->fd.get(), name);
  if (!lock) return unsafe(lock.error());
  // Held until lock closes on return; a process that dies lets it go.
  if (auto locked = platform::LockRange(lock->get(), platform::LockMode::kExclusive, 0, 0); !locked) {
    return unsafe(locked.error());
  }
  auto current = loadAt(folder->fd.get(), name);
  if (!current) return unsafe(current.error());
  catalogValidator next = TRY(change(*current));
  if (next.generation <= 0) return unsafe(errors::New("appupdate: invalid channel validator path or generation"));

  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".app-update-validator-";
  options.temp_suffix = ".tmp";
  options.steps = steps;
  if (auto written = platform::WriteFileAtomicAt(folder->fd.get(), name, encodeValidator(next), options); !written) {
    return unsafe(written.error());
  }
  return errors::Ok();
}

}  // namespace appupdate
