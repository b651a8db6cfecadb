/*
 * Builds catalog revisions with generated images and turns them into candidates. A patterned
 * picture is drawn and encoded, then named by the SHA-256 digest of its encoded bytes; that digest
 * links the asset record, the image block and the entry in the revision's image map. CandidateFor
 * then runs the revision's raw text through the real validator, so a revision that does not
 * validate never becomes a candidate.
 */
#include "productcatalog/testing/fixtures.h"

#include <stdexcept>

#include "productcatalog/testing/images.h"
#include "seam/crypto/sha256.h"

namespace productcatalog::testing {

namespace pct = seam::productcatalog::testing;

namespace {

// Mixes position and seed into each channel modulo 256. Pixel (1, 2) is {7, 10, 3} with seed 0 and
// {38, 27, 4} with seed 1; seeds 256 apart draw the same picture.
Pixels Pattern(std::uint32_t width, std::uint32_t height, int seed) {
  return Draw(width, height, [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((x * 7 + seed * 31) & 0xff),
                                       static_cast<std::uint8_t>((y * 5 + seed * 17) & 0xff),
                                       static_cast<std::uint8_t>(((x ^ y) + seed) & 0xff)};
  });
}

// The braces evaluate left to right, so the digest is taken before bytes is moved away.
Image Make(std::string bytes, std::string type) {
  return Image{seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)), std::move(type), std::move(bytes)};
}

}  // namespace

Image PNGImage(std::uint32_t width, std::uint32_t height, int seed) {
  return Make(EncodePNG(Pattern(width, height, seed)), "image/png");
}

Image JPEGImage(std::uint32_t width, std::uint32_t height, int seed) {
  return Make(EncodeJPEG(Pattern(width, height, seed)), "image/jpeg");
}

Json AssetRecord(const Image& image) {
  return Json{{"sha256", image.digest}, {"content_type", image.type}, {"bytes", image.bytes.size()}};
}

Revision Build(const Json& catalog, const std::vector<Image>& images) {
  Revision r;
  r.raw = pct::Text(catalog);
  // Keyed by digest, so two images with equal bytes share one entry.
  for (const Image& image : images) r.images[image.digest] = image.bytes;
  return r;
}

Revision WithImages(std::uint64_t revision, int seed) {
  Json catalog = pct::ValidCatalog(revision);
  Image png = PNGImage(24, 16, seed);
  Image jpeg = JPEGImage(16, 24, seed);
  // Assets are replaced but details are appended to, so the blocks ValidCatalog wrote stay in
  // front of the image block.
  catalog["products"][0]["assets"] = Json::array({AssetRecord(png)});
  catalog["products"][0]["details"].push_back(Json{{"type", "image"}, {"asset", png.digest}, {"alt", "Zevko"}});
  catalog["products"][1]["assets"] = Json::array({AssetRecord(jpeg)});
  catalog["products"][1]["details"].push_back(Json{{"type", "image"}, {"asset", jpeg.digest}, {"alt", "Saxel"}});
  return Build(catalog, {png, jpeg});
}

Revision WithoutImages(std::uint64_t revision) { return Build(pct::ValidCatalog(revision), {}); }

Candidate CandidateFor(const Revision& revision, const std::string& client_version) {
  auto validator = seam::productcatalog::NewValidator({.Mode = "consumer", .ClientVersion = client_version});
  if (!validator) throw std::runtime_error(validator.error().Message());
  auto catalog = validator->Load(revision.raw);
  if (!catalog) throw std::runtime_error(catalog.error().Message());
  Candidate c;
  c.Pointer.Channel = "production";
  c.Pointer.Revision = catalog->Revision;
  c.Pointer.PublishedAt = "2026-01-02T03:04:05Z";
  // Digest and size describe the raw text itself, not the parsed catalog, so they match c.Raw byte
  // for byte.
  c.Pointer.Catalog.SHA256 = seam::crypto::DigestText(seam::crypto::SHA256Of(revision.raw));
  c.Pointer.Catalog.Bytes = revision.raw.size();
  // Moves the catalog out, so its Revision has to be read before this point.
  c.Catalog = std::move(*catalog);
  c.Raw = revision.raw;
  for (const auto& [digest, bytes] : revision.images) c.Assets.emplace(digest, bytes);
  return c;
}

}  // namespace productcatalog::testing
