/*
 * Carries the machine's part of ConstructionOptions through one JSON record and back. The writer
 * builds the record section by section from the options that are set and puts the whole text in
 * place atomically; the reader parses the file and has Decode fill a copy of the caller's options,
 * which takes their place once the entire record is accepted. Both sides spell the section and key
 * names as literals, so a new key belongs in the writer, in Decode and in its lists of allowed
 * keys. Failures of either come back wrapped in ErrTestMachineSettings.
 */
#include "testmachine_settings.h"

#include <fcntl.h>

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "seam/crypto/encoding.h"
#include "seam/strictjson/decode.h"
#include "seam/strictjson/strictjson.h"
#include "zevkoinstall/zevkoinstall.h"

namespace testmachinebuild {
namespace {

namespace fs = std::filesystem;
namespace sj = seam::strictjson;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Far above what a machine writes: a few certificates and keys.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Keys are bytes (an Ed25519 public key, a DER key): written as
// hexadecimal text.
template <class Map>
Ordered KeysObject(const Map& keys) {
  // The ordered object keeps the map's own iteration order; the key bytes 12 00 ff come out as
  // "1200ff".
  Ordered object = Ordered::object();
  for (const auto& [id, key] : keys) object[id] = seam::crypto::EncodeHex(key);
  return object;
}

// The reverse of KeysObject. A missing or null field gives an empty map, while one bad entry fails
// the whole read.
template <class Map>
errors::Result<Map> ReadKeys(const Json& section, std::string_view field) {
  Map keys;
  const Json* object = sj::Member(section, field);
  if (object == nullptr || object->is_null()) return keys;
  TRY(sj::ExpectObject(*object, field));
  for (const auto& [id, key] : object->items()) keys[id] = TRY(seam::crypto::DecodeHex(TRY(sj::AsString(key, field))));
  return keys;
}

// The section's object, or nullptr when the record has none.
errors::Result<const Json*> Section(const Json& record, std::string_view name) {
  const Json* section = sj::Member(record, name);
  // A success that holds a null pointer, not an error: the caller's TRY lets it through and its
  // "if" skips the section.
  if (section == nullptr || section->is_null()) return static_cast<const Json*>(nullptr);
  TRY(sj::ExpectObject(*section, name));
  return section;
}

// Fills options as it goes, so an error in a later section leaves the earlier ones set; callers
// pass a copy they can drop.
errors::Result<void> Decode(const Json& record, quorvantide::ConstructionOptions& options) {
  if (!record.is_object()) return errors::Errorf("the settings are a JSON %s, not an object", sj::TypeName(record));
  // Without this a misspelled section name would pass for an absent section.
  TRY(sj::OnlyKeys(record, {"zevko_releases", "app_entry_point_ca_file", "product_catalog_host", "program_releases"}));
  if (const Json* zevko = TRY(Section(record, "zevko_releases"))) {
    TRY(sj::OnlyKeys(*zevko, {"base_url", "channel", "hub_version", "trust_anchors", "extra_ca_pem",
                              "package_ca_file"}));
    gui::InstallSettings settings;
    settings.releaseServerBaseURL = TRY(sj::String(*zevko, "base_url"));
    settings.zevkoChannel = TRY(sj::String(*zevko, "channel"));
    settings.hubVersion = TRY(sj::String(*zevko, "hub_version"));
    settings.trustAnchors = TRY(ReadKeys<hubupdate::TrustAnchors>(*zevko, "trust_anchors"));
    settings.extraCAPEM = TRY(sj::String(*zevko, "extra_ca_pem"));
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = TRY(sj::String(*zevko, "package_ca_file"));
    settings.runner = std::move(runner);
    // Replaces any earlier Zevko section whole, unlike the program channel below, which is merged.
    options.zevkoReleases = std::move(settings);
  }
  // A plain path, not an object; an empty one leaves the trust in options as it was.
  if (const std::string apps = TRY(sj::String(record, "app_entry_point_ca_file")); !apps.empty()) {
    options.appEntryPointTrust = msipackage::Trust{.caFile = apps};
  }
  if (const Json* host = TRY(Section(record, "product_catalog_host"))) {
    TRY(sj::OnlyKeys(*host, {"base_url", "trusted_keys", "extra_ca_pem"}));
    options.productCatalogHost = quorvantide::ConstructionOptions::ProductCatalogHost{
        .baseURL = TRY(sj::String(*host, "base_url")),
        .keys = TRY(ReadKeys<seam::productcatalog::TrustedKeys>(*host, "trusted_keys")),
        .extraCAPEM = TRY(sj::String(*host, "extra_ca_pem")),
    };
  }
  if (const Json* program = TRY(Section(record, "program_releases"))) {
    TRY(sj::OnlyKeys(*program, {"base_url", "extra_ca_pem"}));
    // Starts from what the caller already has, because the record carries neither keys nor
    // startedExecutable; just the two fields below are overwritten, even by empty text.
    auto releases = options.selfUpdateReleases.value_or(quorvantide::ConstructionOptions::SelfUpdateReleases{});
    releases.baseURL = TRY(sj::String(*program, "base_url"));
    releases.extraCAPEM = TRY(sj::String(*program, "extra_ca_pem"));
    options.selfUpdateReleases = std::move(releases);
  }
  return errors::Ok();
}

}  // namespace

errors::Result<void> WriteTestMachineSettings(const fs::path& file, const quorvantide::ConstructionOptions& options) {
  Ordered record = Ordered::object();
  if (const auto& zevko = options.zevkoReleases) {
    std::string packageCA;
    // With no runner, or one of another kind, the cast gives null and package_ca_file is written
    // as "".
    if (auto runner = std::dynamic_pointer_cast<zevkoinstall::ExecRunner>(zevko->runner)) {
      packageCA = runner->Trust.caFile.string();
    }
    // Unset anchors are written as {} and so read back as a set but empty map.
    const auto anchors = zevko->trustAnchors.value_or(hubupdate::TrustAnchors{});
    record["zevko_releases"] = Ordered{{"base_url", zevko->releaseServerBaseURL},
                                       {"channel", zevko->zevkoChannel},
                                       {"hub_version", zevko->hubVersion},
                                       {"trust_anchors", KeysObject(anchors)},
                                       {"extra_ca_pem", zevko->extraCAPEM},
                                       {"package_ca_file", packageCA}};
  }
  if (options.appEntryPointTrust) record["app_entry_point_ca_file"] = options.appEntryPointTrust->caFile.string();
  if (const auto& host = options.productCatalogHost) {
    record["product_catalog_host"] = Ordered{
        {"base_url", host->baseURL}, {"trusted_keys", KeysObject(host->keys)}, {"extra_ca_pem", host->extraCAPEM}};
  }
  if (const auto& program = options.selfUpdateReleases) {
    record["program_releases"] = Ordered{{"base_url", program->baseURL}, {"extra_ca_pem", program->extraCAPEM}};
  }
  // Readable by the desktop user the machine runs the program as.
  platform::AtomicWriteOptions written;
  written.mode = 0644;
  if (auto ok = platform::WriteFileAtomic(file, record.dump(2) + "\n", written); !ok) {
    return errors::Errorf("%w: write %s: %w", ErrTestMachineSettings, file.string(), ok.error());
  }
  return errors::Ok();
}

errors::Result<void> ReadTestMachineSettings(const fs::path& file, quorvantide::ConstructionOptions& options) {
  // A lambda, so that each TRY inside it returns to one place, where the error gets the file's
  // name and ErrTestMachineSettings.
  auto read = [&]() -> errors::Result<void> {
    platform::UniqueFd fd = TRY(platform::OpenNoFollow(file));
    const std::string bytes = TRY(platform::ReadAll(fd.get(), kMaxSettingsBytes));
    auto document = TRY(sj::Read(bytes));
    // Decoded into a copy, so that a refused record changes nothing.
    quorvantide::ConstructionOptions decoded = options;
    TRY(Decode(document.value, decoded));
    options = std::move(decoded);
    return errors::Ok();
  };
  if (auto ok = read(); !ok) return errors::Errorf("%w: %s: %w", ErrTestMachineSettings, file.string(), ok.error());
  return errors::Ok();
}

}  // namespace testmachinebuild
