// The channel high-water cache: strict loading, the high-water rules and
// the atomic, owner-only replacement.
#include "hubupdate/cache.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "hubupdate/privatefile.h"
#include "platform/knownfolders.h"
#include "semver/semver.h"

namespace hubupdate {

namespace {

// Keeps one high-water mark per channel in a JSON file and refuses any save that would move a mark
// backwards. A load reads the private file and passes its bytes to parseCachedValidator; a save
// reads the same file, applies checkHighWater to the channel's old mark, and writes all channels
// back through encodeCachedValidatorStore and an atomic replacement. The mutex is held across the
// whole of a save, so no other thread can change the file between the comparison and the write.
std::mutex validatorCacheMu;  // guards every load and save of any cache file in this process

std::string quoteJSON(std::string_view text) {
  // The texts come from strictly read (valid UTF-8) records; replace keeps
  // the writer from throwing whatever it is given.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string encodeCachedValidatorStore(const std::map<std::string, CachedValidator>& channels) {
  std::string out = "{\n  \"channels\": {";
  bool first = true;
  for (const auto& [name, mark] : channels) {
    // The separator goes before an entry, so no comma follows the last one.
    out += first ? "\n" : ",\n";
    first = false;
    out += "    " + quoteJSON(name) + ": {\n";
    out += "      \"generation\": " + std::to_string(mark.generation) + ",\n";
    out += "      \"latestVersion\": " + quoteJSON(mark.latestVersion) + ",\n";
    out += "      \"latestDigest\": " + quoteJSON(mark.latestDigest) + ",\n";
    out += "      \"minHubVersion\": " + quoteJSON(mark.minHubVersion) + ",\n";
    out += "      \"checkedAt\": " + quoteJSON(mark.checkedAt) + "\n";
    out += "    }";
  }
  // With no channels the opening brace is closed on its own line, giving "channels": {}; otherwise
  // the brace gets a line of its own.
  out += first ? "}\n}" : "\n  }\n}";
  return out;
}

errors::Result<std::optional<CachedValidator>> parseCachedValidator(std::string_view bytes,
                                                                   std::string_view channel) {
  cachedValidatorStore store;
  // An absent or null "channels" counts as malformed, not as an empty store, so a damaged file
  // cannot pass for a first run.
  if (!unmarshalNoDuplicateKeys(bytes, store) || !store.channels) {
    return errors::New("hubupdate: validator cache is malformed");
  }
  auto entry = store.channels->find(std::string(channel));
  if (entry == store.channels->end()) return std::optional<CachedValidator>();
  // Only the requested channel is judged; a bad generation under another name does not block this
  // one.
  if (entry->second.generation <= 0) return errors::New("hubupdate: validator cache has an invalid generation");
  return std::optional<CachedValidator>(entry->second);
}

errors::Result<std::optional<CachedValidator>> loadCachedValidatorUnlocked(const std::string& path,
                                                                          std::string_view channel) {
  // Without a file there would be no rollback protection: fail closed.
  if (path.empty()) return errors::New("hubupdate: cache path is empty");
  auto bytes = TRY(readPrivateRegularFile(path));
  if (!bytes) return std::optional<CachedValidator>();
  return parseCachedValidator(*bytes, channel);
}

errors::Result<std::optional<CachedValidator>> loadCachedValidatorStrict(const std::string& path,
                                                                        std::string_view channel) {
  // std::mutex is not recursive: code already holding the lock must use the unlocked variant, or
  // it would deadlock.
  std::lock_guard lock(validatorCacheMu);
  return loadCachedValidatorUnlocked(path, channel);
}

errors::Result<void> checkHighWater(const CachedValidator& o, const CachedValidator& n) {
  if (n.generation < o.generation) return ErrGenerationRegression;
  // At an equal generation the release must be identical: 5 with 1.5.0 against 5 with 1.5.1 is a
  // conflict, even though the version rises.
  if (n.generation == o.generation && ((!o.latestVersion.empty() && o.latestVersion != n.latestVersion) ||
                                       (!o.latestDigest.empty() && o.latestDigest != n.latestDigest))) {
    return ErrValidatorConflict;
  }
  if (!o.latestVersion.empty() && !n.latestVersion.empty()) {
    // A higher generation does not excuse a lower version: from 6 with 1.5.0 to 7 with 1.4.0 the
    // order is negative and the mark is refused. If either text is not a valid version, TRY
    // returns the comparison's error.
    int order = TRY(semver::Compare(n.latestVersion, o.latestVersion));
    if (order < 0) return ErrVersionRegression;
    if (order == 0 && !o.latestDigest.empty() && o.latestDigest != n.latestDigest) return ErrValidatorConflict;
  }
  return errors::Ok();
}

errors::Result<void> saveCachedValidator(const std::string& path, std::string_view channel,
                                         const CachedValidator& mark) {
  if (path.empty()) return errors::New("hubupdate: cache path is empty");
  if (channel.empty() || mark.generation <= 0) return errors::New("hubupdate: invalid channel validator");

  std::lock_guard lock(validatorCacheMu);
  auto existing = TRY(readPrivateRegularFile(path));
  std::map<std::string, CachedValidator> channels;
  if (existing) {
    cachedValidatorStore store;
    // An unreadable store is refused rather than overwritten, since replacing it would erase the
    // marks that stop a rollback.
    if (!unmarshalNoDuplicateKeys(*existing, store) || !store.channels) {
      return errors::New("hubupdate: existing validator cache is malformed");
    }
    channels = std::move(*store.channels);
  }
  if (auto old = channels.find(std::string(channel)); old != channels.end()) {
    TRY(checkHighWater(old->second, mark));
  }
  // The whole entry is replaced, so minHubVersion and checkedAt follow the new mark even when the
  // release is the same.
  channels[std::string(channel)] = mark;

  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent path; "." makes it the current folder.
  if (folder.empty()) folder = ".";
  auto dir = TRY(platform::CurrentPrivateFileCalls().makeFolders(folder));
  std::string bytes = encodeCachedValidatorStore(channels);
  auto owners = TRY(ownerSIDsLocked());
  return platform::WriteFileAtomicAt(dir.get(), target.filename().string(), bytes,
                                     privateTempOptions(ownerOnlySDDL(owners.front())));
}

errors::Result<std::string> DefaultCatalogCheckPath() {
  // An override that is set but empty counts as unset.
  if (const char* override_path = std::getenv("QUORVANTIDE_CATALOG_CHECK_PATH");
      override_path != nullptr && *override_path != '\0') {
    return std::string(override_path);
  }
  auto config = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (!config) return errors::Errorf("hubupdate: resolve user config dir: %w", config.error());
  if (config->empty()) {
    return errors::Errorf("hubupdate: resolve user config dir: %w", platform::ErrFolderUnavailable);
  }
  return (*config / "Quorvantide" / "catalog-check.json").string();
}

}  // namespace hubupdate
