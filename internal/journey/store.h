// The onboarding state file: reading it, replacing it, and changing it
// without losing what another writer changed meanwhile.
//
// Save replaces the whole file atomically (an owner-only ".journey-"
// temporary file in the same folder, synced and renamed over it), so a
// reader sees the old or the new record, never a mix, and a failed save
// leaves the old file. Update re-reads the file and applies a change
// function while it holds both the process-wide mutex of the path and an
// exclusive lock on ".<state file name>.lock" beside it, so that every
// Update and Save of this and of other processes runs one after another:
// a writer that changes only its own fields through Update never undoes
// another's. Save writes the record it is given; a caller holding a copy
// loaded earlier must use Update, or it overwrites whatever changed since.
// Links among the folders above the state file are followed and the
// resolved folders checked (platform::ResolveTrustedFolder); the state
// file and its lock file are never reached through a link.
//
//   journey::Store store(paths->state);
//   auto updated = store.Update([](journey::State& s) -> errors::Result<void> {
//     s.GuidanceDismissed = true;
//     return errors::Ok();
//   });
//   if (!updated) logging::Printf("guidance: %s", updated.error->Message());
//
// Lock order: a caller's own mutex, then the path's mutex, then the lock
// file. The change function runs under both and must not call a Store.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "context/context.h"
#include "journey/state.h"
#include "seam/errors/errors.h"

namespace journey {

// Save or Update on an empty state path (the paths could not be resolved):
// nothing is created anywhere, the working folder included.
inline const errors::Error ErrNoStatePath = errors::New("journey: onboarding state path is empty");
// Another process kept the state file's lock for longer than the store waits.
inline const errors::Error ErrStateLocked = errors::New("journey: onboarding state is locked by another process");

// State files larger than this are not records of ours and read as corrupt.
inline constexpr std::size_t kMaxStateBytes = 64 * 1024;

struct StoreOptions {
  // Stamps fresh records and updates; the system clock when empty.
  std::shared_ptr<const context::Clock> clock{};
  // How long Save and Update wait for another process's lock.
  std::chrono::milliseconds lock_wait{5000};
};

// What Update did: the record and, when it failed, why.
struct Updated {
  // On success the record as written. When loading failed, an empty record;
  // when the change was refused, the record as the function left it; when
  // saving failed, the record that could not be written.
  State state;
  std::optional<errors::Error> error;
  explicit operator bool() const { return !error.has_value(); }
};

using Change = std::function<errors::Result<void>(State&)>;

// What the onboarding service needs of a state file; Store is the one the
// program uses, tests put fakes in its place.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual errors::Result<State> Load() const = 0;
  virtual errors::Result<void> Save(const State& state) const = 0;
  [[nodiscard]] virtual Updated Update(const Change& change) const = 0;
};

// One user of the state file. Copies, and Stores made with the same path
// text, act on the same file under the same mutex.
class Store final : public StateStore {
 public:
  explicit Store(std::filesystem::path path, StoreOptions options = {});

  const std::filesystem::path& path() const { return path_; }

  // The record in the file. No file (or an empty path) gives a fresh record
  // and writes nothing. A file that cannot be read (a link at the path
  // included) gives the operating system's error unchanged; one that is not
  // a regular file, is owned by another account, is larger than
  // kMaxStateBytes or is not a valid record gives ErrCorruptState. Takes no
  // lock.
  errors::Result<State> Load() const override;

  // Replaces the file with state. A schema other than 1 or an unknown stage
  // fails with "%w: invalid schema or stage" (ErrCorruptState) and writes
  // nothing; the folder is created (0700) when missing.
  errors::Result<void> Save(const State& state) const override;

  // Load, change, stamp UpdatedAt and save, all under the path's locks. A
  // load failure is returned as it is and change is not called; an error of
  // change is returned as "journey: state update rejected: %w" and nothing
  // is saved.
  [[nodiscard]] Updated Update(const Change& change) const override;

 private:
  class Locks;
  errors::Result<std::unique_ptr<Locks>> lock() const;
  errors::Result<void> write(const Locks& locks, const State& state) const;
  context::Time now() const;

  std::filesystem::path path_;
  StoreOptions options_;
};

}  // namespace journey
