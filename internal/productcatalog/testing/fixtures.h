// Catalog revisions with real images, and candidates made from them, for
// the tests of the sources and the store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "productcatalog/candidate.h"
#include "seam/productcatalog/testing/builders.h"

namespace productcatalog::testing {

using Json = seam::productcatalog::testing::Json;

struct Image {
  std::string digest;  // "sha256:..."
  std::string type;    // "image/png" or "image/jpeg"
  std::string bytes;
};

// A real image; seed varies the pixels so that two images differ.
Image PNGImage(std::uint32_t width, std::uint32_t height, int seed = 0);
Image JPEGImage(std::uint32_t width, std::uint32_t height, int seed = 0);
// The asset record of an image.
Json AssetRecord(const Image& image);

struct Revision {
  std::string raw;                            // the catalog bytes
  std::map<std::string, std::string> images;  // digest to bytes
};

// The text of catalog and the bytes of its images.
Revision Build(const Json& catalog, const std::vector<Image>& images);
// ValidCatalog(revision) with a PNG on zevko and a JPEG on saxel, each shown
// by an image block. seed varies the images.
Revision WithImages(std::uint64_t revision, int seed = 0);
// ValidCatalog(revision) as it is, without images.
Revision WithoutImages(std::uint64_t revision);

// A candidate as the signed client would give it: the pointer names the
// bytes with the catalog's revision (channel "production"), the catalog is
// validated in consumer mode with client_version. Throws when the catalog
// does not validate.
Candidate CandidateFor(const Revision& revision, const std::string& client_version = "1.0.0");

}  // namespace productcatalog::testing
