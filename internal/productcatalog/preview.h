// The unsigned preview source and the default store folders.
//
// PreviewSource reads a catalog file and its images from a local folder
// (the images in "assets" beside the file, named by their 64 digest
// digits) for a look at a catalog before it is published. There is no
// pointer, signature or trust key: the candidate carries a pointer made up
// from the file, channel "preview". Everything else is checked as for the
// signed source; errors wrap neither sentinel of the signed source.
#pragma once

#include <filesystem>
#include <string>

#include "productcatalog/candidate.h"

namespace productcatalog {

class PreviewSource final : public Source {
 public:
  // The context is not consulted: the source reads local files only.
  errors::Result<Candidate> Fetch(const context::Context& ctx) const override;
  const std::filesystem::path& path() const { return path_; }

 private:
  friend errors::Result<PreviewSource> NewPreviewSource(std::filesystem::path path, std::string client_version);
  PreviewSource(std::filesystem::path path, std::string version)
      : path_(std::move(path)), clientVersion_(std::move(version)) {}
  std::filesystem::path path_;
  std::string clientVersion_;
};

// Both must be non-empty: "productcatalog: preview path and client version
// are required".
errors::Result<PreviewSource> NewPreviewSource(std::filesystem::path path, std::string client_version);

// QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH unchanged, empty when unset; a
// non-empty value selects the preview source.
std::string PreviewPath();

// The store folder of the published catalog: QUORVANTIDE_PRODUCT_CATALOG_PATH
// when non-empty, else "Quorvantide/product-catalog" in the roaming
// application-data folder.
errors::Result<std::filesystem::path> DefaultPath();

// The separate store of preview mode: QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH
// when non-empty, else "Quorvantide/product-catalog-preview" in the local
// application-data folder. A preview never touches the published store.
errors::Result<std::filesystem::path> DefaultPreviewStatePath();

}  // namespace productcatalog
