// The files of the store: state, high-water, revision catalogs and images,
// and the rebuild of the state from the revision folders.
#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "logging/logging.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "productcatalog/store.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
namespace sdk = seam::productcatalog;

// Local records are small; a file past these sizes is read only as far as
// needed to refuse it.
constexpr std::uint64_t kMaxStateBytes = 1 << 20;
constexpr std::uint64_t kMaxHighWaterBytes = 4096;

bool Missing(const errors::Error& err) { return errors::Is(err, platform::ErrNotExist); }

std::string DigestOf(std::string_view bytes) { return seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)); }

// Digits only, so a sign, a space or a line end gives nullopt. Leading zeros pass: "007" is 7.
// CanonicalRevision adds the stricter rule for folder names.
std::optional<std::uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: 18446744073709551616, one past the largest value, sets ec and gives
  // nullopt instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A revision folder's name: decimal digits without a leading zero, above 0.
// "07" is not revision 7: accepting it would give two folders for one
// revision, and the acceptance after such a rebuild could delete the folder
// of the real previous revision.
std::optional<std::uint64_t> CanonicalRevision(std::string_view name) {
  if (name.empty() || name[0] == '0') return std::nullopt;
  return ParseUint64(name);
}

struct Folder {
  std::string name;
  bool is_folder = false;
};

// The entries of folder in name order; nullopt when it does not exist.
errors::Result<std::optional<std::vector<Folder>>> List(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<Folder>>();
  if (ec) return errors::Errorf("productcatalog: list %q: %v", folder.string(), ec.message());
  std::vector<Folder> out;
  // On an error increment turns the iterator into the end iterator, so the loop stops as if
  // finished. ec must be checked after it, or a partial listing would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status: a link named like a revision is not a revision folder.
    std::error_code sec;
    auto status = it->symlink_status(sec);
    // An entry whose status cannot be read is listed as no folder, which makes the callers pass
    // over it.
    out.push_back({it->path().filename().string(), !sec && fs::is_directory(status)});
  }
  if (ec) return errors::Errorf("productcatalog: list %q: %v", folder.string(), ec.message());
  // This is text order, "10" before "9"; callers that need the newest revision must compare
  // numbers.
  std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
  return std::optional<std::vector<Folder>>(std::move(out));
}

// The entries of the store's "revisions" folder, reached as the store
// reaches every folder of its own; nullopt when it does not exist.
errors::Result<std::optional<std::vector<Folder>>> ListRevisions(
    const errors::Result<platform::TrustedFolder>& revisions) {
  if (!revisions) {
    // Absence means an empty store, so it must be certain: an error that also matches
    // ErrUnsafeFolder is returned as an error.
    if (Missing(revisions.error()) && !errors::Is(revisions.error(), platform::ErrUnsafeFolder)) {
      return std::optional<std::vector<Folder>>();
    }
    return revisions.error();
  }
  return List(revisions->path);
}

errors::Result<sdk::Validator> ConsumerValidator(const std::string& version) {
  return sdk::NewValidator({.Mode = std::string(sdk::ModeConsumer), .ClientVersion = version});
}

}  // namespace

fs::path Store::revisionDir(std::uint64_t revision) const { return dir_ / "revisions" / std::to_string(revision); }

errors::Result<std::string> Store::readAsset(std::uint64_t revision, const Asset& asset) const {
  // Cuts "sha256:". The min keeps substr from throwing on a digest shorter than 7 characters; the
  // name is then empty.
  std::string name = asset.SHA256.substr(std::min<std::size_t>(asset.SHA256.size(), 7));
  std::string bytes = TRY(readFile(revisionFolder(revision) / "assets", name, asset.Bytes + 1));
  TRY(verifyAsset(asset, bytes));
  return bytes;
}

// Reads and checks the images one by one, keeping none, and stops at the first failure. The folder
// is chosen by catalog.Revision, so callers must first have matched that number to the folder the
// catalog came from.
errors::Result<void> Store::verifyStoredAssets(const ProductCatalog& catalog, std::uint64_t catalog_bytes) const {
  auto assets = TRY(catalogAssets(catalog, catalog_bytes));
  for (const auto& [digest, asset] : assets) TRY(readAsset(catalog.Revision, asset));
  return errors::Ok();
}

errors::Result<void> Store::writeAssets(const ProductCatalog& catalog, const Candidate& candidate) const {
  auto assets = TRY(catalogAssets(catalog, candidate.Raw.size()));
  if (assets.empty()) return errors::Ok();
  const fs::path folder = revisionFolder(catalog.Revision) / "assets";
  // Goes by the catalog's images, so extra ones in the candidate are not stored. Each is looked up
  // just before its write: if the second is missing, the first is already on disk when the error
  // returns.
  for (const auto& [digest, asset] : assets) {
    auto bytes = candidate.Assets.find(digest);
    if (bytes == candidate.Assets.end()) return errors::Errorf("%w: image %s is missing", ErrInvalidCatalog, digest);
    TRY(writeFile(folder, digest.substr(7), bytes->second));
  }
  return errors::Ok();
}

errors::Result<std::pair<ProductCatalog, std::string>> Store::readRevisionCatalog(std::uint64_t revision,
                                                                                std::string_view digest) const {
  std::string bytes = TRY(readFile(revisionFolder(revision), "catalog.json", sdk::maxCatalogBytes + 1));
  auto validator = TRY(ConsumerValidator(clientVersion_));
  auto catalog = validator.Load(bytes);
  // One error covers a catalog that fails validation, one that names another revision (folder 7
  // holding revision 8) and one whose bytes differ from the recorded digest. The order matters, as
  // catalog may be dereferenced only once it is known to be valid.
  if (!catalog || catalog->Revision != revision || DigestOf(bytes) != digest) return ErrInvalidCatalog;
  return std::pair(std::move(*catalog), std::move(bytes));
}

errors::Result<std::pair<ProductCatalog, std::string>> Store::readRevision(std::uint64_t revision,
                                                                         std::string_view digest) const {
  auto read = TRY(readRevisionCatalog(revision, digest));
  TRY(verifyStoredAssets(read.first, read.second.size()));
  return read;
}

// A stored catalog is not overwritten with other content: an absent one is written, the same
// digest is a success without a write, and another digest is ErrRevisionConflict. Repeating an
// interrupted acceptance therefore works.
errors::Result<void> Store::writeRevision(std::uint64_t revision, std::string_view digest,
                                          std::string_view bytes) const {
  const fs::path folder = revisionFolder(revision);
  TRY(this->folder(folder, true));
  auto existing = readFile(folder, "catalog.json", sdk::maxCatalogBytes + 1);
  if (!existing) {
    // Only absence permits the write; after another read error the existing content is unknown.
    if (!Missing(existing.error())) return existing.error();
    return writeFile(folder, "catalog.json", bytes);
  }
  if (DigestOf(*existing) != digest) return ErrRevisionConflict;
  return errors::Ok();
}

errors::Result<void> Store::writeState(const stateRecord& state) const {
  return writeFile({}, "state.json", encodeState(state));
}

errors::Result<void> Store::writeHighWater(std::uint64_t revision) const {
  return writeFile({}, "high-water", std::to_string(revision));
}

// Goes by folder names alone, without opening a catalog, so a revision with damaged content still
// counts. With folders 9 and 12 the answer is 12 even if 12 does not validate; with none it is 0.
errors::Result<std::uint64_t> Store::highestStoredRevision() const {
  auto entries = TRY(ListRevisions(folder("revisions", false)));
  std::uint64_t highest = 0;
  if (!entries) return highest;
  for (const Folder& entry : *entries) {
    if (!entry.is_folder) continue;
    if (auto n = CanonicalRevision(entry.name)) highest = std::max(highest, *n);
  }
  return highest;
}

errors::Result<std::uint64_t> Store::readHighWater() const {
  auto bytes = readFile({}, "high-water", kMaxHighWaterBytes + 1);
  if (!bytes) {
    if (Missing(bytes.error())) return std::uint64_t{0};
    return bytes.error();
  }
  if (auto value = ParseUint64(*bytes)) return *value;
  // The file exists but holds no number, so the mark is taken from the folder names instead of
  // falling back to 0, which would forget revisions already stored.
  return highestStoredRevision();
}

// Checks each revision folder in full and makes the newest good one active and the next one
// previous. A bad folder is logged and passed over. Gives nullopt, and writes nothing, when no
// revision is usable.
errors::Result<std::optional<stateRecord>> Store::rebuildState() const {
  auto entries = TRY(ListRevisions(folder("revisions", false)));
  if (!entries) return std::optional<stateRecord>();
  std::vector<revisionRecord> kept;
  std::set<std::uint64_t> seen;
  for (const Folder& entry : *entries) {
    auto n = CanonicalRevision(entry.name);
    if (!entry.is_folder || !n || !seen.insert(*n).second) continue;
    auto skip = [&](const errors::Error& why) {
      logging::Printf("quorvantide: product catalog store: rebuild state: revision %d failed its check: %v", *n,
                      why);
    };
    auto bytes = readFile(revisionFolder(*n), "catalog.json", sdk::maxCatalogBytes + 1);
    if (!bytes) {
      skip(bytes.error());
      continue;
    }
    // Depends only on the client version, so a failure would hit every revision alike; it ends the
    // rebuild instead of skipping one folder.
    auto validator = TRY(ConsumerValidator(clientVersion_));
    auto catalog = validator.Load(*bytes);
    if (!catalog) {
      skip(catalog.error());
      continue;
    }
    // Has to come before the image check, which finds its folder through the catalog's own
    // revision number.
    if (catalog->Revision != *n) {
      skip(errors::Errorf("catalog names revision %d", catalog->Revision));
      continue;
    }
    if (auto images = verifyStoredAssets(*catalog, bytes->size()); !images) {
      skip(images.error());
      continue;
    }
    kept.push_back({*n, DigestOf(*bytes)});
  }
  if (kept.empty()) return std::optional<stateRecord>();
  // Newest first by number, because the listing's text order would put 10 ahead of 9 but also 9
  // ahead of 8.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Revision > b.Revision; });
  std::uint64_t high_water = TRY(readHighWater());

  stateRecord state;
  state.SchemaVersion = stateSchemaVersion;
  state.Active = kept[0];
  if (kept.size() >= 2) state.Previous = kept[1];
  // With revisions 9 and 7 kept and a high-water of 12, active is 9, previous is 7 and the highest
  // accepted stays 12. Its digest is then left unset, as no kept catalog has that number; with a
  // high-water of 9 it is the digest of 9.
  state.HighestAccepted = std::max(state.Active.Revision, high_water);
  if (state.HighestAccepted == state.Active.Revision) state.HighestAcceptedSHA256 = state.Active.SHA256;
  TRY(writeState(state));
  TRY(writeHighWater(state.HighestAccepted));
  return std::optional<stateRecord>(std::move(state));
}

// Renames the damaged record, with the time in nanoseconds as suffix, and then rebuilds. The
// rename must succeed first, because the rebuild writes a new state.json and would replace the
// damaged one.
errors::Result<std::optional<stateRecord>> Store::quarantineAndRebuildState(const errors::Error& parse_error) const {
  std::shared_ptr<const context::Clock> clock = options_.clock ? options_.clock : context::SystemClock();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  std::string quarantine = "state.json.corrupt-" + std::to_string(nanos);
  auto held = folder({}, false);
  errors::Result<void> moved = held ? platform::ReplaceAt(held->fd.get(), "state.json", quarantine)
                                    : errors::Result<void>(held.error());
  if (!moved) return errors::Errorf("%w: quarantine state: %v", ErrCorruptState, moved.error());
  logging::Printf("quorvantide: product catalog store: state record set aside as %s: %v", quarantine, parse_error);
  auto rebuilt = rebuildState();
  // Here an empty rebuild is an error too: a state record existed, so the store cannot be reported
  // as new. The message carries the parse error that started this.
  if (!rebuilt || !*rebuilt) return errors::Errorf("%w: %v", ErrCorruptState, parse_error);
  return rebuilt;
}

// Reading can also write: a missing record is rebuilt and a damaged one set aside, which may
// create state.json and high-water. nullopt means there is no record and no usable revision. Read
// errors other than absence are returned without a rebuild.
errors::Result<std::optional<stateRecord>> Store::readState() const {
  auto bytes = readFile({}, "state.json", kMaxStateBytes + 1);
  if (!bytes) {
    if (Missing(bytes.error())) return rebuildState();
    return bytes.error();
  }
  auto state = parseState(*bytes);
  if (!state) return quarantineAndRebuildState(state.error());
  return std::optional<stateRecord>(std::move(*state));
}

}  // namespace productcatalog
