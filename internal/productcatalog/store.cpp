// Loading and accepting revisions.
#include "productcatalog/store.h"

#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "logging/logging.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "productcatalog/store_locks.h"
#include "seam/crypto/sha256.h"
#include "seam/productcatalog/url.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
namespace sdk = seam::productcatalog;

// Gives the digest in the text form the state record keeps, so the two can be compared as strings.
std::string StoredDigestOf(std::string_view bytes) { return seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)); }

// ErrInvalidCatalog is the error to match with errors::Is; the cause is added through %v, as text.
errors::Error Invalid(const errors::Error& cause) { return errors::Errorf("%w: %v", ErrInvalidCatalog, cause); }

}  // namespace

bool approvedMakerURL(std::string_view address, std::string_view maker_domain) {
  std::string domain = sdk::LowerASCII(maker_domain);
  // Without this return the suffix below would be a bare ".", and a host with a trailing dot would
  // be approved for an empty domain.
  if (domain.empty()) return false;
  auto url = sdk::ParseURL(address);
  if (!url || sdk::LowerASCII(url->Scheme) != "https" || url->Hostname.empty() || url->HasUserInfo) return false;
  // A colon with nothing after it counts as the default port.
  if (url->HasPort && !url->Port.empty() && url->Port != "443") return false;
  std::string host = sdk::LowerASCII(url->Hostname);
  return host == domain || host.ends_with("." + domain);
}

Store::Store(fs::path dir, std::string client_version, std::string maker_domain, StoreOptions options)
    : dir_(std::move(dir)),
      clientVersion_(std::move(client_version)),
      makerDomain_(std::move(maker_domain)),
      options_(std::move(options)) {}

errors::Result<Snapshot> Store::Load() const {
  // Held until the return, since loading can also rewrite the state when it falls back.
  auto locks = TRY(lock());
  auto state = TRY(readState());
  return loadFromState(state);
}

// The caller must hold the locks. A failed check of the active revision is not an error by itself:
// it is logged when the previous revision can take over, and otherwise becomes part of the
// ErrNoAccepted message.
errors::Result<Snapshot> Store::loadFromState(const std::optional<stateRecord>& state) const {
  if (!state) return ErrNoAccepted;
  auto active = readRevision(state->Active.Revision, state->Active.SHA256);
  if (active) return Snapshot{std::move(active->first), std::move(active->second), state->HighestAccepted};
  if (!state->Previous) return errors::Errorf("%w: active catalog: %v", ErrNoAccepted, active.error());
  auto previous = readRevision(state->Previous->Revision, state->Previous->SHA256);
  if (!previous) {
    return errors::Errorf("%w: active: %v; previous: %v", ErrNoAccepted, active.error(), previous.error());
  }
  // Fall back for good: the previous revision becomes active. The damaged
  // revision's folder stays for a later repair by a fetch.
  logging::Printf("quorvantide: product catalog store: active revision %d failed its check, "
                  "falling back to revision %d: %v",
                  state->Active.Revision, state->Previous->Revision, active.error());
  // Previous stays empty, as the damaged revision must not be named again. The highest revision is
  // kept: falling back from 7 to 5 leaves highest 7, so a candidate 6 is still refused as older.
  stateRecord repaired;
  repaired.SchemaVersion = stateSchemaVersion;
  repaired.Active = *state->Previous;
  repaired.HighestAccepted = state->HighestAccepted;
  repaired.HighestAcceptedSHA256 = state->HighestAcceptedSHA256;
  // The active entry is about to be dropped and may be the only record of the highest revision's
  // digest. Without this copy acceptLocked could not recognise that revision when it returns.
  if (repaired.HighestAcceptedSHA256.empty() && state->Active.Revision == state->HighestAccepted) {
    repaired.HighestAcceptedSHA256 = state->Active.SHA256;
  }
  TRY(writeState(repaired));
  return Snapshot{std::move(previous->first), std::move(previous->second), state->HighestAccepted};
}

// Writes nothing, so a refused candidate leaves the store as it was. The digest is taken over the
// raw bytes as received, not over a re-encoded catalog.
errors::Result<Store::Validated> Store::validateCandidate(const Candidate& candidate) const {
  auto validator = sdk::NewValidator({.Mode = std::string(sdk::ModeConsumer), .ClientVersion = clientVersion_});
  if (!validator) return errors::Errorf("%w: configure consumer validator: %v", ErrInvalidCatalog, validator.error());
  auto catalog = validator->Load(candidate.Raw);
  if (!catalog) return Invalid(catalog.error());
  if (catalog->Products) {
    for (const Product& product : *catalog->Products) {
      if (!product.Actions) continue;
      for (const Action& action : *product.Actions) {
        if (action.Kind == "external" && !approvedMakerURL(action.Destination, makerDomain_)) {
          return Invalid(errors::Errorf(
              "external destination for product %q is not an approved Ostrevale HTTPS URL", product.App));
        }
      }
    }
  }
  if (auto bound = candidate.Pointer.VerifyCatalog(candidate.Raw, *catalog); !bound) return Invalid(bound.error());
  auto assets = catalogAssets(*catalog, candidate.Raw.size());
  if (!assets) return Invalid(assets.error());
  for (const auto& [digest, asset] : *assets) {
    auto bytes = candidate.Assets.find(digest);
    // An image missing from the candidate reaches verifyAsset as empty bytes, leaving the verdict
    // to that one check. Images the catalog does not name are not looked at here.
    std::string_view image = bytes == candidate.Assets.end() ? std::string_view() : std::string_view(bytes->second);
    if (auto ok = verifyAsset(asset, image); !ok) return Invalid(ok.error());
  }
  return Validated{std::move(*catalog), StoredDigestOf(candidate.Raw)};
}

errors::Result<Snapshot> Store::Accept(const Candidate& candidate) const {
  auto locks = TRY(lock());
  step(AcceptStep::kLocked);
  return acceptLocked(candidate);
}

// Runs under the locks taken by Accept. The write order carries the crash safety: images, catalog,
// state, high-water mark, and only then the deletion of the old folder. Each step relies on the
// ones before it being complete.
errors::Result<Snapshot> Store::acceptLocked(const Candidate& candidate) const {
  Validated valid = TRY(validateCandidate(candidate));
  step(AcceptStep::kValidated);
  auto state = TRY(readState());
  step(AcceptStep::kStateRead);
  const std::uint64_t revision = candidate.Pointer.Revision;
  const std::string& digest = valid.digest;

  if (state) {
    const stateRecord& s = *state;
    // Tested before the age check, because the active revision can lie below the highest after a
    // fallback. With active 5 and highest 7, offering 5 again returns the stored copy instead of
    // ErrOlderRevision.
    if (revision == s.Active.Revision && digest == s.Active.SHA256) {
      // The active revision again: nothing to do unless its files are
      // damaged, in which case the candidate repairs them.
      auto stored = readRevision(s.Active.Revision, s.Active.SHA256);
      if (stored) return Snapshot{std::move(stored->first), std::move(stored->second), s.HighestAccepted};
      logging::Printf("quorvantide: product catalog store: active revision %d failed its check, "
                      "repairing it from the fetched copy: %v",
                      revision, stored.error());
      // The old catalog goes first and the new one comes last, so an interrupted repair leaves no
      // "catalog.json" beside half-written images. The state already names this revision and is
      // not rewritten.
      TRY(removeFile(revisionFolder(revision), "catalog.json"));
      TRY(writeAssets(valid.catalog, candidate));
      TRY(writeRevision(revision, digest, candidate.Raw));
      return Snapshot{std::move(valid.catalog), candidate.Raw, s.HighestAccepted};
    }
    if (revision < s.HighestAccepted) {
      return errors::Errorf("%w: candidate %d, highest %d", ErrOlderRevision, revision, s.HighestAccepted);
    }
    if (revision == s.HighestAccepted) {
      // The highest revision may return only with the content it had, and any of the three entries
      // can prove that. If none knows the digest, the number is refused as a conflict, while a
      // higher revision can still be accepted.
      bool known = (!s.HighestAcceptedSHA256.empty() && digest == s.HighestAcceptedSHA256) ||
                   (s.Active.Revision == revision && digest == s.Active.SHA256) ||
                   (s.Previous && s.Previous->Revision == revision && digest == s.Previous->SHA256);
      if (!known) return errors::Errorf("%w: revision %d has different content", ErrRevisionConflict, revision);
    }
  }

  // Checked apart from the state, so it also holds when there is none: with a mark of 9, candidate
  // 8 is refused and 9 goes on.
  std::uint64_t high_water = TRY(readHighWater());
  if (revision < high_water) {
    return errors::Errorf("%w: candidate %d, highest %d", ErrOlderRevision, revision, high_water);
  }

  TRY(writeAssets(valid.catalog, candidate));
  step(AcceptStep::kAssetsWritten);

  if (state && state->Active.Revision < state->HighestAccepted && revision == state->HighestAccepted) {
    // The highest revision returns after a fallback: a leftover catalog of
    // that number with other bytes makes way for the candidate's.
    auto existing = readFile(revisionFolder(revision), "catalog.json", sdk::maxCatalogBytes + 1);
    if (existing) {
      if (StoredDigestOf(*existing) != digest) TRY(removeFile(revisionFolder(revision), "catalog.json"));
    } else if (!errors::Is(existing.error(), platform::ErrNotExist)) {
      return existing.error();
    }
  }

  TRY(writeRevision(revision, digest, candidate.Raw));
  step(AcceptStep::kCatalogWritten);

  stateRecord next;
  next.SchemaVersion = stateSchemaVersion;
  next.Active = {revision, digest};
  // The new revision is above the old active one here: lower numbers were refused, and an equal
  // one ended as a repair or a conflict. That keeps validateState's rule that previous lies below
  // active.
  if (state) next.Previous = state->Active;
  next.HighestAccepted = revision;
  next.HighestAcceptedSHA256 = digest;
  // This is the switch: until it succeeds, "state.json" still names the old active revision and
  // its folder is untouched.
  TRY(writeState(next));
  step(AcceptStep::kStateWritten);

  // A crash just before this leaves the mark behind the state, but the state's own highest
  // revision still refuses older candidates.
  TRY(writeHighWater(revision));
  step(AcceptStep::kHighWaterWritten);

  if (state && state->Previous) {
    std::uint64_t old = state->Previous->Revision;
    // Never the folder of a revision the new state names.
    if (old != revision && old != state->Active.Revision) {
      if (auto revisions = folder("revisions", false)) {
        std::error_code ignored;
        // The new state is already written, so a failed deletion leaves a spare folder and does
        // not fail the acceptance.
        fs::remove_all(revisions->path / std::to_string(old), ignored);
      }
    }
  }
  step(AcceptStep::kPreviousDeleted);

  return Snapshot{std::move(valid.catalog), candidate.Raw, revision};
}

}  // namespace productcatalog
