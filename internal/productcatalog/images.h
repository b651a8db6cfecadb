// Catalog images: the asset set of a revision, the image checks and the
// atomic file write of the store.
//
// Every image is checked each time it is handled: its size and digest, its
// header (PNG or JPEG only, the declared content type, 1 to 4,096 pixels
// per side), no animation chunk anywhere in a PNG, and a decode of the
// whole image (libpng, libjpeg; a libjpeg warning about corrupt data counts
// as a failure, and so does a bad checksum of any PNG chunk). The checks
// hold at most one row of pixels in memory. The messages carry no prefix;
// callers wrap them behind their own sentinel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "productcatalog/candidate.h"
#include "seam/errors/errors.h"

namespace productcatalog {

// Catalog bytes plus the byte counts of its distinct images.
inline constexpr std::uint64_t maxRevisionBytes = 26214400;
inline constexpr std::uint32_t maxImageSide = 4096;

// Digest text to the asset record, each distinct image of a catalog once.
using AssetSet = std::map<std::string, Asset, std::less<>>;

// Walks the products and their assets in order: "complete revision exceeds
// 25 megabytes" past the limit, "conflicting asset descriptors" when one
// digest comes with two different records.
errors::Result<AssetSet> catalogAssets(const ProductCatalog& catalog, std::uint64_t catalog_bytes);

// The image checks, in order: "asset bytes or digest mismatch",
// "invalid image format or dimensions", "invalid PNG chunk",
// "animated images are not supported", "invalid image data: %w".
errors::Result<void> verifyAsset(const Asset& asset, std::string_view bytes);

// Writes the whole file through a temporary ".catalog-<random decimal>"
// file in the target's folder, created owner-only (0600) and exclusively
// from the start, flushed, then renamed over the target; the temporary name
// is removed on every way out (whether that removal works is not reported)
// and the target is never partly written.
errors::Result<void> atomicWrite(const std::filesystem::path& path, std::string_view bytes);

// Reads at most max_bytes of the regular file at path; a longer file gives
// only its first max_bytes, so that a size check afterwards refuses it.
// Anything but a regular file (a FIFO above all, which could block the
// read for ever) is refused; the open never blocks. A link at the last
// component is refused unless follow_link is set.
errors::Result<std::string> readAtMost(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       bool follow_link = false);

// The same for the file name in the held folder dirfd (never through a
// link), path naming it in a failure; and the atomic write in dirfd.
errors::Result<std::string> readAtMostAt(int dirfd, std::string_view name, const std::filesystem::path& path,
                                         std::uint64_t max_bytes);
errors::Result<void> atomicWriteAt(int dirfd, std::string_view name, std::string_view bytes);

}  // namespace productcatalog
