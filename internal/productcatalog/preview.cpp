// The preview source and the default store folders.
#include "productcatalog/preview.h"

#include <cstdlib>

#include "platform/knownfolders.h"
#include "productcatalog/images.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

namespace sdk = seam::productcatalog;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string may not be built from null. Unset
  // and empty therefore look the same to the callers.
  return value ? std::string(value) : std::string();
}

}  // namespace

errors::Result<PreviewSource> NewPreviewSource(std::filesystem::path path, std::string client_version) {
  if (path.empty() || client_version.empty()) {
    return errors::New("productcatalog: preview path and client version are required");
  }
  // The constructor is private and this function is its friend, so a source is built only after
  // both values have passed the check above.
  return PreviewSource(std::move(path), std::move(client_version));
}

// Works in order: read the catalog, validate it, read and verify each image, then make up the
// pointer. The first failure returns its error, so a caller gets a complete candidate or none.
errors::Result<Candidate> PreviewSource::Fetch(const context::Context&) const {
  // One byte past the limit is enough for the validator to refuse a file
  // that is too large, without reading all of it.
  auto raw = readAtMost(path_, sdk::maxCatalogBytes + 1, /*follow_link=*/true);
  if (!raw) return errors::Errorf("productcatalog: read preview catalog: %w", raw.error());
  auto validator = sdk::NewValidator({.Mode = std::string(sdk::ModeConsumer), .ClientVersion = clientVersion_});
  if (!validator) return errors::Errorf("productcatalog: configure preview validator: %w", validator.error());
  auto catalog = validator->Load(*raw);
  if (!catalog) return errors::Errorf("productcatalog: validate preview catalog: %w", catalog.error());
  auto assets = catalogAssets(*catalog, raw->size());
  if (!assets) return errors::Errorf("productcatalog: preview catalog images: %w", assets.error());

  Candidate candidate;
  std::filesystem::path folder = path_.parent_path() / "assets";
  for (const auto& [digest, asset] : *assets) {
    // The prefix is 7 characters, so "sha256:ab12" would name the file "ab12". substr throws on a
    // shorter digest; the keys from catalogAssets must carry the prefix.
    std::filesystem::path image_path = folder / digest.substr(std::string_view("sha256:").size());
    // The bound comes from the size the catalog declares: for 500 bytes at most 501 are read, so a
    // longer file shows up as too long instead of being cut to a matching length.
    auto image = readAtMost(image_path, asset.Bytes + 1, /*follow_link=*/true);
    if (!image) return errors::Errorf("productcatalog: read preview image: %w", image.error());
    if (auto checked = verifyAsset(asset, *image); !checked) {
      return errors::Errorf("productcatalog: preview image %s: %w", image_path.string(), checked.error());
    }
    candidate.Assets.emplace(digest, std::move(*image));
  }
  candidate.Pointer.Channel = "preview";
  candidate.Pointer.Revision = catalog->Revision;
  // Digest and size are taken from the raw bytes as read, not from the parsed catalog, and before
  // raw is moved into the candidate below.
  candidate.Pointer.Catalog.SHA256 = seam::crypto::DigestText(seam::crypto::SHA256Of(*raw));
  candidate.Pointer.Catalog.Bytes = raw->size();
  candidate.Catalog = std::move(*catalog);
  candidate.Raw = std::move(*raw);
  return candidate;
}

std::string PreviewPath() { return Env("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH"); }

errors::Result<std::filesystem::path> DefaultPath() {
  // The override is returned before the folder lookup, so it works even where the roaming folder
  // cannot be resolved.
  if (std::string path = Env("QUORVANTIDE_PRODUCT_CATALOG_PATH"); !path.empty()) return std::filesystem::path(path);
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (!folder) return errors::Errorf("productcatalog: resolve user config directory: %w", folder.error());
  return *folder / "Quorvantide" / "product-catalog";
}

errors::Result<std::filesystem::path> DefaultPreviewStatePath() {
  if (std::string path = Env("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH"); !path.empty()) {
    return std::filesystem::path(path);
  }
  // Local rather than roaming data: even without overrides the preview state has a different
  // parent folder than the published store.
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kLocalAppData);
  if (!folder) return errors::Errorf("productcatalog: resolve user cache directory: %w", folder.error());
  return *folder / "Quorvantide" / "product-catalog-preview";
}

}  // namespace productcatalog
