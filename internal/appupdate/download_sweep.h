// Which transaction folders a download is still filling.
//
// Every download holds a shared lock on "<transactions>/.downloads.lock"
// from before its folder exists until its transaction is marked for
// replacement, discarded or its folder is gone; the lock is an
// open-file-description lock, so it ends with the process however the
// process ends. Whoever takes the lock exclusively knows that no download
// is filling a folder and no running program still holds a verified
// transaction it has not handed over: a folder named by an identifier that
// holds no "transaction.json", or a "verified" record never marked for
// replacement, was then left by a program that ended (a package of up to
// 4 GiB no updater will take), and is removed. A download, a discard and
// the start-up sweep so when they find the lock free; while other
// downloads run, the sweep waits for a later call. The same sweep keeps
// the folders of the last keptToldTransactions transactions already told
// (confirmed or their failure reported) and removes older ones.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::size_t keptToldTransactions = 3;

class FillLease {
 public:
  FillLease() = default;
  explicit FillLease(platform::UniqueFd lock) : lock_(std::move(lock)) {}

 private:
  platform::UniqueFd lock_;  // closing it releases the shared lock
};

// Sweeps abandoned folders when no other download runs, then takes the
// shared lock for a download about to create its folder.
errors::Result<FillLease> beginFill(const std::filesystem::path& transactions);

// Sweeps abandoned folders when no download runs and no program holds a
// transaction it has not handed over; takes no lease.
errors::Result<void> sweepAbandoned(const std::filesystem::path& transactions);

}  // namespace appupdate
