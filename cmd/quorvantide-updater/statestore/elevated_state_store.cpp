/*
 * Opens the machine-wide update folder, publishes transaction records in it and clears out old
 * files. Opening walks from the base to the leaf, holding a descriptor of each folder and checking
 * it before going deeper. The methods share one state: the held descriptors, the leaf's number and
 * its path, and a leaf below zero means the store is not open. A record goes from Advance through
 * write to createRelativeFile, which makes the temporary that is then renamed into place. The
 * pruning methods recognise files purely by the names that write and the log preparation give
 * them.
 */
#include "statestore/elevated_state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appupdate/privatesecurity.h"
#include "appupdate/updateerrors.h"
#include "platform/filesecurity.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/knownfolders.h"
#include "platform/syserror.h"
#include "statestore/store_state.h"

namespace appupdate {

namespace fs = std::filesystem;

// The state lives on the heap, so its address stays the same when the store moves and finish
// actions can watch it.
ElevatedStateStore::ElevatedStateStore() : state_(std::make_shared<State>()) {}
ElevatedStateStore::~ElevatedStateStore() {
  // A moved-from store has no state and nothing to close.
  if (state_) (void)Close();
}
ElevatedStateStore::ElevatedStateStore(ElevatedStateStore&&) noexcept = default;
ElevatedStateStore& ElevatedStateStore::operator=(ElevatedStateStore&& other) noexcept {
  if (this != &other) {
    // The folders held so far are released before the other store's are taken over; a close error
    // has nowhere to go here and is dropped.
    if (state_) (void)Close();
    state_ = std::move(other.state_);
    steps = std::move(other.steps);
  }
  return *this;
}

const fs::path& ElevatedStateStore::dir() const { return state_->dir; }

std::string elevatedRecordSDDL() {
  std::string sddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  // With no owner set the record simply has no named reader.
  if (std::string owner = transactionOwner(); !owner.empty()) sddl += "(A;;FR;;;" + owner + ")";
  return sddl;
}

namespace {

bool isBareName(std::string_view name) {
  // The name goes to calls relative to a held folder: a slash or ".." would lead out of it, and a
  // NUL byte would cut the name short in the C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Go's filepath.Clean would leave it as it is.
bool isClean(const fs::path& path) {
  std::string text = path.string();
  std::string clean = path.lexically_normal().string();
  // lexically_normal keeps a trailing slash, which is taken off here, so "/srv/data/" does not
  // count as clean while "/srv/data" and "/" do.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return text == clean;
}

}  // namespace

errors::Result<platform::UniqueFd> createRelativeFile(int folder, std::string_view name, std::string_view sddl) {
  if (folder < 0 || !isBareName(name)) return errors::New("appupdate: invalid relative result file");
  // Converted before anything is created, so an unsupported descriptor leaves no file behind.
  linuxDescriptor descriptor = TRY(convertDescriptor(sddl, false));
  auto created = platform::CreateExclusiveAt(folder, name, 0600);
  if (!created) return errors::Errorf("appupdate: create result file: %w", created.error());
  platform::UniqueFd fd = std::move(*created);
  // The mode is set exactly (the umask could only have removed bits) and
  // the readers are added only after the file exists owner-only.
  std::optional<errors::Error> failure;
  if (::fchmod(fd.get(), descriptor.mode) != 0) {
    failure = platform::MakeSysError("chmod", name, errno);
  } else if (!descriptor.readers.empty()) {
    if (auto granted = platform::GrantNamedReaders(fd.get(), descriptor.readers); !granted) failure = granted.error();
  }
  // A file whose rights could not be set in full is removed again, so that none stays with half of
  // them.
  if (failure) {
    std::string n(name);
    ::unlinkat(folder, n.c_str(), 0);
    return errors::Errorf("appupdate: create result file: %w", *failure);
  }
  return fd;
}

// Opens one folder below parent and adds it to the held ones. The number returned still belongs to
// held: callers must not close it, and it is valid until Close.
errors::Result<int> ElevatedStateStore::hold(int parent, std::string_view name, const fs::path& path) {
  // The link itself is opened, never followed, so that it can be named.
  auto opened = platform::OpenAt(parent, name, O_PATH);
  if (!opened) return errors::Errorf("appupdate: hold elevated state folder: %w", opened.error());
  // Stored before it is checked, so that Close releases it on the failing paths too.
  state_->held.push_back(std::move(*opened));
  int fd = state_->held.back().get();
  auto info = platform::Stat(fd);
  // A link opened as itself is not a folder, so it ends here as well.
  if (!info || !info->IsFolder()) {
    return errors::Errorf("%w: %s is a link or not a folder", errElevatedStateUnsafe, path.string());
  }
  // A readable descriptor of the same folder, so that it can be listed,
  // changed and flushed.
  int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) {
    return errors::Errorf("appupdate: hold elevated state folder: %w", platform::MakeSysError("open", path.string(), errno));
  }
  // The readable descriptor takes the place of the path-only one, which keeps one slot for each
  // folder.
  state_->held.back().Reset(readable);
  return readable;
}

errors::Result<ElevatedStateStore> OpenElevatedStateStore() {
  auto base = platform::GetKnownFolder(platform::KnownFolder::kProgramData);
  if (!base || base->empty()) return errors::New("appupdate: ProgramData path is unavailable");
  fs::path clean = base->lexically_normal();
  // "/srv/data/" becomes "/srv/data"; the root alone keeps its slash.
  if (std::string text = clean.string(); text.size() > 1 && text.back() == '/') clean = text.substr(0, text.size() - 1);
  // The machine's own folders above the store by the one rule of the
  // folders above a file: root's links there (a /var kept on another
  // volume and linked in) are followed, the resolved chain checked; the
  // store's own folders below hold no link.
  auto resolved = platform::ResolveTrustedFolder(clean);
  if (!resolved) return errors::Errorf("appupdate: hold elevated state folder: %w", resolved.error());
  return openElevatedStateStore(resolved->path);
}

// Builds the store step by step: holds the chain down to base, then makes or finds each component
// relative to the one above it, holds it and checks it. Later steps work on descriptors and not on
// paths, so renaming a folder higher up cannot redirect them.
errors::Result<ElevatedStateStore> openElevatedStateStore(const fs::path& base) {
  if (base.empty() || !base.is_absolute() || !isClean(base)) {
    return errors::New("appupdate: elevated state base is not absolute and clean");
  }
  ElevatedStateStore store;
  auto fail = [&store](errors::Error cause) -> errors::Error {
    (void)store.Close();
    return cause;
  };
  auto chain = platform::HoldFolderChain(base);
  if (!chain) return fail(errors::Errorf("appupdate: hold elevated state folder: %w", chain.error()));
  store.state_->held = std::move(*chain);

  // The chain's last descriptor is that of base, where the first component is made.
  int current = store.state_->held.back().get();
  fs::path path = base;
  for (std::size_t i = 0; i < elevatedStateComponents.size(); ++i) {
    const bool isLeaf = i + 1 == elevatedStateComponents.size();
    const std::string name(elevatedStateComponents[i]);
    path /= name;
    auto descriptor = convertDescriptor(isLeaf ? elevatedLeafSDDL : elevatedFolderSDDL, true);
    if (!descriptor) return fail(descriptor.error());
    // The outcome is only noted here. EEXIST is the usual case, and after any other error a folder
    // that can still be held is accepted; only if holding fails too are both errors reported.
    const int created = ::mkdirat(current, name.c_str(), descriptor->mode) == 0 ? 0 : errno;
    auto held = store.hold(current, name, path);
    if (!held) {
      if (created != 0 && created != EEXIST) {
        errors::Error createError = platform::MakeSysError("mkdir", path.string(), created, platform::Call::kCreateFolder);
        return fail(errors::Join(errors::Errorf("appupdate: create elevated state folder: %w", createError), held.error()));
      }
      return fail(held.error());
    }
    // A folder made here gets its descriptor's mode exactly, past the umask.
    if (created == 0 && ::fchmod(*held, descriptor->mode) != 0) {
      return fail(errors::Errorf("appupdate: create elevated state folder: %w",
                                 platform::MakeSysError("chmod", path.string(), errno)));
    }
    auto security = platform::SecurityOf(*held);
    if (!security) return fail(errors::Errorf("%w: %s has no readable security", errElevatedStateUnsafe, path.string()));
    // Ownership is checked for each of the components, whether just made or found.
    if (!sidIn(trustedStateOwners(), security->owner)) {
      return fail(errors::Errorf("%w: %s is not owned by an administrator", errElevatedStateUnsafe, path.string()));
    }
    if (isLeaf) {
      if (!adminOnlySecurityOK(*security)) {
        return fail(errors::Errorf("%w: %s can be changed by a non-administrator", errElevatedStateUnsafe, path.string()));
      }
      // Set only once the leaf has passed its checks, since the other methods take a leaf of zero
      // or more as leave to work in it.
      store.state_->leaf = *held;
    }
    current = *held;
  }
  store.state_->dir = path;
  return store;
}

// Works on copies: one is moved to the next state, a second is trimmed for publication. If the
// step is refused or the write fails, the caller's transaction is still in its former state and
// the call can be repeated.
errors::Result<void> ElevatedStateStore::Advance(Transaction* working, std::string_view next) {
  if (state_->dir.empty() || state_->leaf < 0 || working == nullptr || !isLowerHex(working->id, 16)) {
    return errors::New("appupdate: invalid transaction state update");
  }
  Transaction advanced = *working;
  TRY(advanceTransaction(advanced, next));
  // The record never names a folder of the user's profile.
  Transaction published = advanced;
  // "/home/user/stage/setup.msi" is published as "setup.msi", while the caller's transaction keeps
  // the full path.
  published.stageFile = fs::path(published.stageFile).filename().string();
  TRY(write(published));
  *working = std::move(advanced);
  return errors::Ok();
}

// Has WriteFileAtomicAt do the work, with its create and replace steps swapped for ones that set
// the record's descriptor and word the errors. The steps refer to locals of this call, so options
// must not outlive it.
errors::Result<void> ElevatedStateStore::write(const Transaction& transaction) {
  if (state_->leaf < 0 || !isLowerHex(transaction.id, 16)) {
    return errors::New("appupdate: invalid transaction state update");
  }
  const std::string bytes = encodeTransaction(transaction);
  const std::string sddl = elevatedRecordSDDL();
  platform::AtomicWriteOptions options;
  // RemoveStaleTemporaries looks for exactly this prefix, digits and suffix; a change here has to
  // be made there too.
  options.temp_prefix = "." + transaction.id + "-";
  options.temp_suffix = ".tmp";
  options.digits = platform::AtomicWriteOptions::Digits::kShortHex;
  // A taken name is a failure, not a reason to draw another.
  options.attempts = 1;
  // Keeps the error of createRelativeFile, so that it is returned as it was and not in the form
  // the atomic writer gives it.
  std::optional<errors::Error> createFailure;
  options.steps.create = [&](int dirfd, std::string_view name) -> errors::Result<platform::UniqueFd> {
    auto fd = createRelativeFile(dirfd, name, sddl);
    if (!fd) createFailure = fd.error();
    return fd;
  };
  if (steps.write) options.steps.write = steps.write;
  options.steps.replace = [this](int dirfd, std::string_view from, std::string_view to) -> errors::Result<void> {
    auto renamed = steps.rename ? steps.rename(dirfd, from, to) : platform::ReplaceAt(dirfd, from, to);
    if (!renamed) return errors::Errorf("appupdate: publish result file: %w", renamed.error());
    return errors::Ok();
  };
  auto written = platform::WriteFileAtomicAt(state_->leaf, transaction.id + ".json", bytes, options);
  if (!written && createFailure) return *createFailure;
  return written;
}

namespace {

// The transaction a record ("<id>.json") or an installer log
// ("<id>-<32 hex>.msi.log") belongs to; empty for any other name.
std::string attemptOf(std::string_view name) {
  // isLowerHex counts bytes, so 16 stands for 32 digits; a record's name has 37 characters and a
  // log's 73.
  if (name.size() == 32 + 5 && name.ends_with(".json") && isLowerHex(name.substr(0, 32), 16)) {
    return std::string(name.substr(0, 32));
  }
  if (name.size() == 32 + 1 + 32 + 8 && name[32] == '-' && name.ends_with(".msi.log") &&
      isLowerHex(name.substr(0, 32), 16) && isLowerHex(name.substr(33, 32), 16)) {
    return std::string(name.substr(0, 32));
  }
  return {};
}

// Whose attempt a result record tells: the one account it names as a
// reader (the transaction owner's entry); empty for a record of nobody's.
std::string ownerOfRecord(int leaf, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting should the name be a FIFO.
  auto file = platform::OpenAt(leaf, name, O_RDONLY | O_NONBLOCK);
  if (!file) return {};
  auto security = platform::SecurityOf(file->get());
  if (!security) return {};
  for (const auto& entry : security->dacl) {
    // "S-1-22-1-" begins the SID of a Unix user, with the uid after it; the file's own owner is
    // passed over, which leaves the named reader.
    if (entry.sid.starts_with("S-1-22-1-") && entry.sid != security->owner) return entry.sid;
  }
  return {};
}

}  // namespace

// Works in three passes: groups the files by transaction, ranks the transactions of each owner by
// their newest file, and removes those past the first keep. With keep 0 every recognised attempt
// goes.
errors::Result<void> ElevatedStateStore::PruneEarlierAttempts(std::size_t keep) {
  if (state_->leaf < 0) return errors::New("appupdate: invalid transaction state update");
  struct File {
    std::string name;
    platform::FileInfo info;
  };
  std::map<std::string, std::vector<File>> attempts;
  std::map<std::string, std::int64_t> latest;  // newest modification of each attempt, in ns
  std::map<std::string, std::string> owners;   // the account each attempt's result names
  std::vector<std::string> names = TRY(platform::ListFolderAt(state_->leaf, state_->dir.string()));
  for (std::string& name : names) {
    std::string id = attemptOf(name);
    if (id.empty()) continue;
    auto info = platform::StatAt(state_->leaf, name);
    if (!info || !info->IsRegular()) continue;
    struct stat st {};
    if (::fstatat(state_->leaf, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A missing entry starts at 0, so the attempt ends up with the time of its newest file, be it
    // record or log.
    latest[id] = std::max(latest[id], mtime);
    // Only a record names an account; an attempt with logs alone falls into the group with the
    // empty owner.
    if (name.ends_with(".json")) owners[id] = ownerOfRecord(state_->leaf, name);
    // The name is moved away here, so this has to stay its last use in the loop.
    attempts[id].push_back({std::move(name), *info});
  }
  // The bound is each owner's: another account's updates never push out a
  // result its owner has still to read at the next start.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> order;
  for (const auto& [id, when] : latest) order[owners[id]].emplace_back(when, id);
  std::vector<std::string> earlier;
  for (auto& [owner, theirs] : order) {
    // Newest first, equal times ordered by id. With keep 2 and times 50, 40 and 30, the attempt of
    // time 30 is removed.
    std::sort(theirs.begin(), theirs.end(), std::greater<>());
    for (std::size_t i = keep; i < theirs.size(); ++i) earlier.push_back(theirs[i].second);
  }
  std::vector<std::optional<errors::Error>> failures;
  for (const std::string& id : earlier) {
    for (const File& file : attempts[id]) {
      // The identity noted during the scan goes along, so that the removal is tied to the file
      // that was ranked and not just to its name.
      if (auto removed = platform::RemoveAtIfSame(state_->leaf, file.name, file.info.id); !removed) {
        failures.push_back(removed.error());
      }
    }
  }
  if (auto joined = errors::Join(failures)) return *joined;
  return errors::Ok();
}

errors::Result<void> ElevatedStateStore::RemoveStaleTemporaries() {
  if (state_->leaf < 0) return errors::New("appupdate: invalid transaction state update");
  std::vector<std::string> stale = TRY(platform::ListFolderAt(state_->leaf, state_->dir.string()));
  // The lengths add up to 54 and are compared first, so the fixed positions read after that lie
  // inside the name.
  std::erase_if(stale, [](std::string_view name) {
    // "." + 32 hex + "-" + 16 hex + ".tmp"
    return !(name.size() == 1 + 32 + 1 + 16 + 4 && name.starts_with('.') && isLowerHex(name.substr(1, 32), 16) &&
             name[33] == '-' && isLowerHex(name.substr(34, 16), 8) && name.ends_with(".tmp"));
  });
  std::vector<std::optional<errors::Error>> failures;
  for (const std::string& name : stale) {
    auto info = platform::StatAt(state_->leaf, name);
    // A name that has vanished, or is no regular file, is skipped without an error.
    if (!info || !info->IsRegular()) continue;
    // One failed removal does not stop the rest; the errors are joined at the end.
    if (auto removed = platform::RemoveAtIfSame(state_->leaf, name, info->id); !removed) failures.push_back(removed.error());
  }
  if (auto joined = errors::Join(failures)) return *joined;
  return errors::Ok();
}

// May be called again: the second call finds nothing held and succeeds.
errors::Result<void> ElevatedStateStore::Close() {
  std::vector<std::optional<errors::Error>> failures;
  auto& held = state_->held;
  while (!held.empty()) {
    if (int err = held.back().Close(); err != 0) failures.push_back(platform::MakeSysError("close", "", err));
    // Dropped even if closing failed, so the loop ends and no descriptor is closed twice.
    held.pop_back();
  }
  // From here on the methods that need the leaf refuse to work, and so do finish actions still
  // around.
  state_->leaf = -1;
  if (auto joined = errors::Join(failures)) return *joined;
  return errors::Ok();
}

}  // namespace appupdate
