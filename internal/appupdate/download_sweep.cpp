#include "appupdate/download_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "appupdate/privatefiles.h"
#include "appupdate/successstore.h"
#include "appupdate/transaction.h"
#include "platform/filelock.h"
#include "platform/files.h"

namespace appupdate {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = ".downloads.lock";

errors::Result<platform::UniqueFd> openLock(int folder) {
  // Made owner-only; the lock file stays empty.
  auto fd = TRY(platform::OpenAt(folder, kLockName, O_RDWR | O_CREAT, 0600));
  TRY(privateHandleOK(fd.get(), 0));
  return fd;
}

// The identifier folders of the transactions folder, links left out.
std::vector<std::string> transactionFolders(const fs::path& transactions, int folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(transactions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isLowerHex(name, 16)) continue;
    auto info = platform::StatAt(folder, name);
    if (info && info->IsFolder()) names.push_back(std::move(name));
  }
  return names;
}

// A verified transaction that was never marked for replacement: the
// program that downloaded it ended (or gave it up) before the hand-over, so
// no updater will ever take it. A record this version cannot read whole,
// or of another schema, is left alone.
bool neverHandedOver(const fs::path& folder) {
  auto bytes = readPrivateRegularFile(folder / transactionFileName, transactionRecordLimit);
  if (!bytes) return false;
  Transaction record;
  if (!unmarshalStrict(*bytes, record)) return false;
  return record.schemaVersion == transactionSchemaVersion && record.id == folder.filename().string() &&
         record.state == stateVerified && !record.replacementRequested && !record.failureReported;
}

// Removes what killed downloads and programs that never handed over left;
// the caller holds the lock exclusively, so no download is filling a
// folder and no program still holds a verified transaction it may mark.
void removeAbandoned(const fs::path& transactions, int folder) {
  for (const std::string& name : transactionFolders(transactions, folder)) {
    auto held = platform::OpenAt(folder, name, O_RDONLY | O_DIRECTORY);
    if (!held) continue;
    auto record = platform::StatAt(held->get(), transactionFileName);
    const bool unfilled = !record && errors::Is(record.error(), platform::ErrNotExist);
    if (!unfilled && !(record && neverHandedOver(transactions / name))) continue;
    // remove_all removes links themselves and never what they point to.
    std::error_code ignored;
    fs::remove_all(transactions / name, ignored);
  }
}

// Nanoseconds since the epoch of the last change of name in folder, if
// it is there.
std::optional<std::int64_t> modifiedAt(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The folders of transactions already told (confirmed, or their failure
// reported) keep their records as the proof of it; the last few are proof
// enough, older ones go. A folder with the told mark was told whatever its
// record now says (any process of the user may have rewritten it), and is
// dated by the mark.
void pruneTold(const fs::path& transactions, int folder) {
  std::vector<std::pair<std::int64_t, std::string>> told;  // when it was told, in ns; name
  for (const std::string& name : transactionFolders(transactions, folder)) {
    auto held = platform::OpenAt(folder, name, O_RDONLY | O_DIRECTORY);
    if (!held) continue;
    const std::string mark(toldMarkName);
    if (auto marked = modifiedAt(held->get(), mark)) {
      told.emplace_back(*marked, name);
      continue;
    }
    auto bytes = readPrivateRegularFile(transactions / name / transactionFileName, transactionRecordLimit);
    if (!bytes) continue;
    Transaction record;
    if (!unmarshalStrict(*bytes, record) || record.schemaVersion != transactionSchemaVersion || record.id != name) {
      continue;
    }
    if (record.state != stateSucceeded && !record.failureReported) continue;
    if (auto written = modifiedAt(held->get(), std::string(transactionFileName))) told.emplace_back(*written, name);
  }
  std::sort(told.begin(), told.end(), std::greater<>());
  for (std::size_t i = keptToldTransactions; i < told.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(transactions / told[i].second, ignored);
  }
}

errors::Result<platform::UniqueFd> sweepLocked(const fs::path& transactions) {
  // Nothing is removed from a folder that is not the user's own.
  TRY(requirePrivateDirectory(transactions));
  auto folder = TRY(platform::OpenFolderNoFollow(transactions));
  auto lock = TRY(openLock(folder.get()));
  auto exclusive = platform::TryLockRange(lock.get(), platform::LockMode::kExclusive, 0, 0);
  if (exclusive) {
    removeAbandoned(transactions, folder.get());
    pruneTold(transactions, folder.get());
  } else if (!errors::Is(exclusive.error(), platform::ErrLockHeld)) {
    return exclusive.error();
  }
  return lock;
}

}  // namespace

errors::Result<FillLease> beginFill(const fs::path& transactions) {
  auto lock = TRY(sweepLocked(transactions));
  // Turns the exclusive lock into a shared one in one step, or waits for a
  // sweep of another caller to end.
  TRY(platform::LockRange(lock.get(), platform::LockMode::kShared, 0, 0));
  return FillLease(std::move(lock));
}

errors::Result<void> sweepAbandoned(const fs::path& transactions) {
  TRY(sweepLocked(transactions));
  return errors::Ok();
}

}  // namespace appupdate
