// The distribution catalog (feed) of a release channel: which apps exist,
// which releases each has per platform, and where each package lies.
//
// Load accepts only a document that passes the embedded JSON Schema
// "catalog.v1.json" (no keys beyond those listed, every key required) and
// the rules beyond it (unique app ids, unique version/os/arch per app, a
// "latest" that names a release). It does not authenticate anything: the
// caller must have checked the bytes against a signed digest first. Where a
// key repeats within one object, its last value counts, for validation and
// decoding alike; nesting of 64 levels or more is refused. The package
// needs no network, files or program internals, so the updater links it.
//
//   auto feed = TRY(catalog::Load(bytes));
//   if (auto release = feed.Resolve("zevko", "windows", "amd64", "")) ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"

namespace seam::catalog {

// One package of one app for one platform.
struct Release {
  std::string Version;    // "version"
  std::string OS;         // "os": "darwin", "linux" or "windows"
  std::string Arch;       // "arch": "amd64" or "arm64"
  std::string URL;        // "url": the package's absolute address
  std::string SHA256;     // "sha256": "sha256:" and 64 lower-case hex digits
  std::string Signature;  // "signature": the package signature as published

  // Hashes the file at path while reading it and compares the lower-case
  // hexadecimal digest with SHA256 exactly (so upper-case digits in SHA256
  // never match). Open and read failures are returned unchanged.
  errors::Result<void> VerifyBundleDigest(const std::filesystem::path& path) const;

  friend bool operator==(const Release&, const Release&) = default;
};

struct App {
  std::string AppID;        // "app"
  std::string DisplayName;  // "display_name"
  std::string Latest;       // "latest"
  std::vector<Release> Versions;  // "versions"

  friend bool operator==(const App&, const App&) = default;
};

struct DistributionCatalog {
  std::string CatalogVersion;  // "catalog_version"
  std::vector<App> Apps;       // "apps"

  // The first release, in document order, of an app with this id whose
  // version (the app's "latest" when version is empty), os and arch all
  // equal the wanted ones; comparisons are exact. nullopt when none does.
  std::optional<Release> Resolve(std::string_view app_id, std::string_view os, std::string_view arch,
                                 std::string_view version) const;

  friend bool operator==(const DistributionCatalog&, const DistributionCatalog&) = default;
};

// Parses, schema-checks and decodes a feed document.
errors::Result<DistributionCatalog> Load(std::string_view bytes);

// The embedded schema document "catalog.v1.json", byte for byte.
std::string_view SchemaBytes();

}  // namespace seam::catalog

namespace catalog = seam::catalog;
