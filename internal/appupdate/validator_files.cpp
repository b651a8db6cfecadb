// The validator's file: read through the private files, saved under a
// lock file beside it with the platform's atomic write.
#include <fcntl.h>

#include "appupdate/privatefiles.h"
#include "appupdate/transaction.h"
#include "appupdate/updateerrors.h"
#include "appupdate/validator.h"
#include "platform/filelock.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kValidatorLimit = 1'048'576;
constexpr std::string_view kTempPrefix = ".app-update-validator-";

errors::Error unsafe(const errors::Error& cause) { return errors::Errorf("%w: %v", ErrUnsafeUpdateState, cause); }

// The lock file beside the validator. It is never removed, so every
// process locks the same file; a process that dies lets its lock go.
errors::Result<platform::UniqueFd> openLockFile(int dirfd, const std::string& validator_name) {
  auto fd = TRY(platform::OpenAt(dirfd, "." + validator_name + ".lock", O_RDWR | O_CREAT, 0600));
  TRY(privateHandleOK(fd.get(), kValidatorLimit));
  return fd;
}

}  // namespace

errors::Result<std::optional<catalogValidator>> loadValidator(const fs::path& path) {
  auto bytes = readPrivateRegularFile(path, kValidatorLimit);
  if (!bytes) {
    if (errors::Is(bytes.error(), platform::ErrNotExist)) return std::nullopt;
    return errors::Errorf("appupdate: read channel validator: %w", bytes.error());
  }
  return TRY(parseValidator(*bytes));
}

errors::Result<void> updateValidator(const fs::path& path, const ValidatorChange& change,
                                     const platform::AtomicWriteSteps& steps) {
  if (path.empty() || path.filename().empty()) {
    return unsafe(errors::New("appupdate: invalid channel validator path or generation"));
  }
  const fs::path folder = fs::absolute(path).lexically_normal().parent_path();
  const std::string name = path.filename().string();
  if (auto made = makePrivateDirectory(folder); !made) return unsafe(made.error());
  auto held = holdPrivateParents(folder, false);
  if (!held) return unsafe(held.error());
  const int dirfd = held->back().get();
  auto lock = openLockFile(dirfd, name);
  if (!lock) return unsafe(lock.error());
  if (auto locked = platform::LockRange(lock->get(), platform::LockMode::kExclusive, 0, 0); !locked) {
    return unsafe(locked.error());
  }
  // Decided on the file as it stands now, with no other process between
  // this read and the rename below.
  auto current = loadValidator(path);
  if (!current) return unsafe(current.error());
  catalogValidator next = TRY(change(*current));
  if (next.generation <= 0) return unsafe(errors::New("appupdate: invalid channel validator path or generation"));

  platform::AtomicWriteOptions options = privateTempOptions(folder, kTempPrefix);
  auto create = std::move(options.steps.create);
  options.steps = steps;
  options.steps.create = std::move(create);
  options.removal = platform::AtomicWriteOptions::Removal::kEveryFailure;
  if (auto written = platform::WriteFileAtomicAt(dirfd, name, encodeValidator(next), options); !written) {
    return unsafe(written.error());
  }
  return errors::Ok();
}

}  // namespace appupdate
