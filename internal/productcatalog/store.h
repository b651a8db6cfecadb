// The product catalog store: accepted revisions on disk, with rollback
// protection.
//
// One Store serves one folder. Accept validates a candidate again (consumer
// mode, approved maker addresses, pointer binding, every image) and makes
// it the active revision, keeping the one before it as the previous
// revision; Load gives the active revision, falling back to the previous
// one (and rewriting the state) when the active files are damaged. The
// highest accepted revision is kept in "state.json" and again in
// "high-water", so an older revision is refused even after the state was
// lost, set aside or rebuilt. Every file is written whole through an
// owner-only temporary file and a rename, and "state.json" names only
// revisions whose files are complete, so a crash at any point leaves the
// old or the new revision readable. Calls are serialised per folder within
// the process (a mutex) and across processes (a lock on byte 0 of
// ".catalog.lock"). The store does not guard against a user who edits its
// files by hand beyond refusing what fails the checks.
//
//   productcatalog::Store store(dir, buildinfo::Version, makerDomain);
//   auto snapshot = TRY(store.Accept(candidate));
//   auto current = TRY(store.Load());
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/context.h"
#include "platform/files.h"
#include "productcatalog/candidate.h"
#include "productcatalog/images.h"

namespace productcatalog {

inline const errors::Error ErrNoAccepted = errors::New("productcatalog: no accepted catalog");
inline const errors::Error ErrCorruptState = errors::New("productcatalog: corrupt local catalog state");
inline const errors::Error ErrInvalidCatalog = errors::New("productcatalog: invalid catalog candidate");
inline const errors::Error ErrOlderRevision = errors::New("productcatalog: older catalog revision");
inline const errors::Error ErrRevisionConflict =
    errors::New("productcatalog: catalog revision conflicts with accepted state");
inline const errors::Error ErrStoreBusy = errors::New("productcatalog: catalog store is busy");

inline constexpr std::int64_t stateSchemaVersion = 1;
inline constexpr int maxStateJSONDepth = 64;
inline constexpr std::chrono::seconds processLockWait{5};
inline constexpr std::chrono::milliseconds lockRetryInterval{25};

struct revisionRecord {
  std::uint64_t Revision = 0;
  std::string SHA256;
  bool operator==(const revisionRecord&) const = default;
};

// "state.json": written compact, keys in this order, "previous" and
// "highest_accepted_sha256" left out when absent or empty.
struct stateRecord {
  std::int64_t SchemaVersion = 0;
  revisionRecord Active;
  std::optional<revisionRecord> Previous;
  std::uint64_t HighestAccepted = 0;
  std::string HighestAcceptedSHA256;
  bool operator==(const stateRecord&) const = default;
};

// What Load and Accept give: the catalog as the consumer-mode validator
// returned it, a copy of its bytes, and the highest accepted revision.
struct Snapshot {
  ProductCatalog Catalog;
  std::string Raw;
  std::uint64_t HighestAccepted = 0;
};

// The steps of an acceptance of a new revision, in order.
enum class AcceptStep {
  kLocked = 1,        // both locks held
  kValidated,         // the candidate passed every check
  kStateRead,         // the state was read (and rebuilt, if it had to be)
  kAssetsWritten,     // the images are in the revision's folder
  kCatalogWritten,    // "catalog.json" is complete
  kStateWritten,      // "state.json" names the new revision
  kHighWaterWritten,  // "high-water" holds the new revision
  kPreviousDeleted,   // the old previous revision's folder is gone
};

struct StoreOptions {
  // Measures the wait for the lock file and stamps quarantined state
  // records; the system clock when empty.
  std::shared_ptr<const context::Clock> clock;
  // Waits between attempts on the lock file; a real sleep when empty.
  std::shared_ptr<context::Sleeper> sleeper;
  // Called after each step of an acceptance; empty in the program. Crash
  // tests stop the process here.
  std::function<void(AcceptStep)> after_step;
};

// Whether address is an https address on the maker's domain (or a
// subdomain of it), port absent or 443, without user information. An empty
// maker domain approves nothing.
bool approvedMakerURL(std::string_view address, std::string_view maker_domain);

// Reads "state.json" bytes: depth, duplicate keys, unknown keys, trailing
// data, then the invariants (ErrCorruptState).
errors::Result<stateRecord> parseState(std::string_view bytes);
std::string encodeState(const stateRecord& state);
// A revision above 0 and a digest of exactly "sha256:" and 64 lower-case
// hexadecimal digits.
bool validEntry(std::uint64_t revision, std::string_view digest);

class Store {
 public:
  Store(std::filesystem::path dir, std::string client_version, std::string maker_domain,
        StoreOptions options = {});

  // The accepted catalog, falling back to the previous revision. Errors:
  // ErrStoreBusy; ErrNoAccepted, bare or wrapped; ErrCorruptState wrapped;
  // lock, file-system and validator errors as they come.
  errors::Result<Snapshot> Load() const;

  // Validates the candidate and makes it the active revision. Errors wrap
  // ErrInvalidCatalog, ErrOlderRevision, ErrRevisionConflict or
  // ErrStoreBusy, or are file-system errors.
  errors::Result<Snapshot> Accept(const Candidate& candidate) const;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& clientVersion() const { return clientVersion_; }
  const std::string& makerDomain() const { return makerDomain_; }

  // Shared with the image route, which reads the folder without locks.
  std::filesystem::path revisionDir(std::uint64_t revision) const;
  // The bytes of "state.json" as they stand, at most max_bytes of them,
  // read through the store's folder as every other file of the store.
  errors::Result<std::string> readStateBytes(std::uint64_t max_bytes) const;
  // The catalog of a stored revision, validated, with its bytes; a catalog
  // that does not validate or whose revision or digest differ gives
  // ErrInvalidCatalog.
  errors::Result<std::pair<ProductCatalog, std::string>> readRevisionCatalog(std::uint64_t revision,
                                                                             std::string_view digest) const;
  // One stored image of a revision, read and checked.
  errors::Result<std::string> readAsset(std::uint64_t revision, const Asset& asset) const;
  // Every image of a stored revision, read and checked.
  errors::Result<void> verifyStoredAssets(const ProductCatalog& catalog, std::uint64_t catalog_bytes) const;
  // Stores the images of an already checked candidate in its revision's
  // folder.
  errors::Result<void> writeAssets(const ProductCatalog& catalog, const Candidate& candidate) const;

 private:
  class Locks;
  struct Validated {
    ProductCatalog catalog;
    std::string digest;
  };

  // The store's files. The folders above the store folder (a configuration
  // folder kept elsewhere and linked in) follow the platform's rule for
  // them: links followed, the resolved chain checked; the store's own
  // folders (below, relative to the store folder) and files are never
  // reached through a link. A missing folder is ErrNotExist unless create.
  errors::Result<platform::TrustedFolder> folder(const std::filesystem::path& below, bool create) const;
  errors::Result<std::string> readFile(const std::filesystem::path& below, std::string_view name,
                                       std::uint64_t max_bytes) const;
  // Creates the folders it needs.
  errors::Result<void> writeFile(const std::filesystem::path& below, std::string_view name,
                                 std::string_view bytes) const;
  // A missing file is fine.
  errors::Result<void> removeFile(const std::filesystem::path& below, std::string_view name) const;
  // "revisions/<revision>", relative to the store folder.
  static std::filesystem::path revisionFolder(std::uint64_t revision);

  errors::Result<std::unique_ptr<Locks>> lock() const;
  errors::Result<void> acquireProcessLock(Locks& locks) const;

  errors::Result<std::optional<stateRecord>> readState() const;
  errors::Result<std::optional<stateRecord>> quarantineAndRebuildState(const errors::Error& parse_error) const;
  errors::Result<std::optional<stateRecord>> rebuildState() const;
  errors::Result<void> writeState(const stateRecord& state) const;
  errors::Result<std::uint64_t> readHighWater() const;
  errors::Result<void> writeHighWater(std::uint64_t revision) const;
  errors::Result<std::uint64_t> highestStoredRevision() const;
  errors::Result<std::pair<ProductCatalog, std::string>> readRevision(std::uint64_t revision,
                                                                      std::string_view digest) const;
  errors::Result<void> writeRevision(std::uint64_t revision, std::string_view digest, std::string_view bytes) const;
  errors::Result<Validated> validateCandidate(const Candidate& candidate) const;
  errors::Result<Snapshot> loadFromState(const std::optional<stateRecord>& state) const;
  errors::Result<Snapshot> acceptLocked(const Candidate& candidate) const;
  void step(AcceptStep s) const {
    if (options_.after_step) options_.after_step(s);
  }

  std::filesystem::path dir_;
  std::string clientVersion_;
  std::string makerDomain_;
  StoreOptions options_;
};

}  // namespace productcatalog
