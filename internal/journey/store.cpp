#include "journey/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/atomicwrite.h"
#include "platform/filelock.h"
#include "platform/files.h"

namespace journey {
namespace {

constexpr std::chrono::milliseconds kLockRetryInterval{10};

// The process-wide mutex of a state path, compared as text: two Stores of
// one path text share it; it lives as long as the process.
std::mutex& lockFor(const std::string& path) {
  static std::mutex table_mu;  // guards storeLocks
  static std::map<std::string, std::unique_ptr<std::mutex>> storeLocks;
  std::lock_guard guard(table_mu);
  auto& slot = storeLocks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string FileName(const std::filesystem::path& path) { return path.filename().string(); }

// The folders above the state file follow the platform's rule for them;
// the file itself is never reached through a link.
std::filesystem::path Folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

bool IsUsableName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

errors::Result<void> Validate(const State& state) {
  if (state.SchemaVersion != kSchemaVersion || !IsStage(state.Stage)) {
    return errors::Errorf("%w: invalid schema or stage", ErrCorruptState);
  }
  return errors::Ok();
}

}  // namespace

// Held while a Save or an Update runs; released in reverse order: the lock
// file, then the path's mutex.
class Store::Locks {
 public:
  explicit Locks(std::mutex& path_mutex) : path_lock(path_mutex) {}
  ~Locks() {
    if (file) (void)platform::UnlockRange(file.get(), 0, 0);
  }
  std::unique_lock<std::mutex> path_lock;
  platform::UniqueFd folder;
  platform::UniqueFd file;
};

Store::Store(std::filesystem::path path, StoreOptions options) : path_(std::move(path)), options_(std::move(options)) {}

context::Time Store::now() const { return options_.clock ? options_.clock->Now() : context::SystemClock()->Now(); }

errors::Result<State> Store::Load() const {
  if (path_.empty()) return Fresh(now());
  const std::string name = FileName(path_);
  if (!IsUsableName(name)) return platform::MakeSysError("open", path_.string(), EISDIR);
  auto folder = platform::ResolveTrustedFolder(Folder(path_));
  auto fd = folder ? platform::OpenAt(folder->fd.get(), name, O_RDONLY) : errors::Result<platform::UniqueFd>(folder.error());
  if (!fd) {
    if (errors::Is(fd.error(), platform::ErrNotExist)) return Fresh(now());
    return fd.error();
  }
  auto info = TRY(platform::Stat(fd->get()));
  if (!info.IsRegular()) return ErrCorruptState;
  // Only the user's own record is theirs to act on; one that another
  // account put there is not read.
  if (info.uid != ::geteuid()) return ErrCorruptState;
  auto bytes = platform::ReadAll(fd->get(), kMaxStateBytes);
  if (!bytes) {
    if (errors::Is(bytes.error(), platform::ErrTooLarge)) return ErrCorruptState;
    return bytes.error();
  }
  return parseState(*bytes);
}

errors::Result<std::unique_ptr<Store::Locks>> Store::lock() const {
  if (path_.empty()) return ErrNoStatePath;
  const std::string name = FileName(path_);
  if (!IsUsableName(name)) return platform::MakeSysError("write", path_.string(), EISDIR);
  auto locks = std::make_unique<Locks>(lockFor(path_.string()));
  locks->folder = std::move(TRY(platform::ResolveTrustedFolder(Folder(path_), {}, 0700)).fd);
  // The state file itself cannot carry the lock: every save replaces it.
  locks->file = TRY(platform::OpenAt(locks->folder.get(), "." + name + ".lock", O_RDWR | O_CREAT, 0600));
  const auto deadline = std::chrono::steady_clock::now() + options_.lock_wait;
  while (true) {
    auto held = platform::TryLockRange(locks->file.get(), platform::LockMode::kExclusive, 0, 0);
    if (held) return locks;
    if (!errors::Is(held.error(), platform::ErrLockHeld)) return held.error();
    if (std::chrono::steady_clock::now() >= deadline) return ErrStateLocked;
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

errors::Result<void> Store::write(const Locks& locks, const State& state) const {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".journey-";
  options.temp_suffix = "";
  return platform::WriteFileAtomicAt(locks.folder.get(), FileName(path_), encodeState(state), options);
}

errors::Result<void> Store::Save(const State& state) const {
  TRY(Validate(state));
  auto locks = TRY(lock());
  return write(*locks, state);
}

Updated Store::Update(const Change& change) const {
  auto locks = lock();
  if (!locks) return Updated{State{}, locks.error()};
  auto loaded = Load();
  if (!loaded) return Updated{State{}, loaded.error()};
  State state = std::move(*loaded);
  if (auto changed = change(state); !changed) {
    return Updated{std::move(state), errors::Errorf("journey: state update rejected: %w", changed.error())};
  }
  state.UpdatedAt = timestamp(now());
  if (auto valid = Validate(state); !valid) return Updated{std::move(state), valid.error()};
  if (auto written = write(**locks, state); !written) return Updated{std::move(state), written.error()};
  return Updated{std::move(state), std::nullopt};
}

}  // namespace journey
