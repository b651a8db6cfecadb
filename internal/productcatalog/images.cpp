// The asset set, the image checks and the store's file writes.
#include "productcatalog/images.h"

#include <fcntl.h>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "productcatalog/image_decode.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {

errors::Result<AssetSet> catalogAssets(const ProductCatalog& catalog, std::uint64_t catalog_bytes) {
  AssetSet set;
  std::uint64_t total = catalog_bytes;
  // Checked before any asset, so the subtraction in the loop starts from a total within the limit.
  if (total > maxRevisionBytes) return errors::New("complete revision exceeds 25 megabytes");
  if (!catalog.Products) return set;
  for (const Product& product : *catalog.Products) {
    if (!product.Assets) continue;
    for (const Asset& asset : *product.Assets) {
      auto it = set.find(asset.SHA256);
      if (it != set.end()) {
        // The same digest with another content type or byte count is a conflict. An identical
        // record is skipped and adds nothing to the total.
        if (!(it->second == asset)) return errors::New("conflicting asset descriptors");
        continue;
      }
      // total stays at or below the limit, so this cannot wrap.
      if (asset.Bytes > maxRevisionBytes - total) return errors::New("complete revision exceeds 25 megabytes");
      total += asset.Bytes;
      set.emplace(asset.SHA256, asset);
    }
  }
  return set;
}

namespace {

// Needs four bytes from at onwards. The cast through unsigned char keeps bytes above 0x7f from
// being sign-extended; 00 00 00 10 gives 16.
std::uint32_t BigEndian32(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Every chunk from the signature to the end of the bytes, also past IEND.
errors::Result<void> WalkPNGChunks(std::string_view bytes) {
  // Skips the signature. The caller has already recognised the bytes as a PNG, so there are at
  // least 8.
  std::uint64_t offset = 8;
  const std::uint64_t size = bytes.size();
  // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each. A shorter tail
  // cannot hold a chunk and is let through.
  while (size - offset >= 12) {
    std::uint64_t length = BigEndian32(bytes, offset);
    // The sum is done in 64 bits, so even a length of 0xFFFFFFFF cannot wrap. A chunk that claims
    // 16 data bytes needs 28 and is refused if only 12 remain.
    if (size - offset < length + 12) return errors::New("invalid PNG chunk");
    if (bytes.substr(offset + 4, 4) == "acTL") return errors::New("animated images are not supported");
    offset += length + 12;
  }
  return errors::Ok();
}

}  // namespace

// The cheap tests come first: size and digest, then the header, and the full decode only for an
// image whose sides are within the limit.
errors::Result<void> verifyAsset(const Asset& asset, std::string_view bytes) {
  if (bytes.size() != asset.Bytes || seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)) != asset.SHA256) {
    return errors::New("asset bytes or digest mismatch");
  }
  auto header = detail::DecodeImageHeader(bytes);
  if (!header || "image/" + header->format != asset.ContentType || header->width < 1 ||
      header->width > maxImageSide || header->height < 1 || header->height > maxImageSide) {
    return errors::New("invalid image format or dimensions");
  }
  // Needed besides the decode, which ends at IEND and does not refuse an animation chunk.
  if (header->format == "png") TRY(WalkPNGChunks(bytes));
  if (auto decoded = detail::DecodeWholeImage(bytes, *header); !decoded) {
    return errors::Errorf("invalid image data: %w", decoded.error());
  }
  return errors::Ok();
}

namespace {

platform::AtomicWriteOptions catalogWriteOptions() {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".catalog-";
  options.temp_suffix = "";
  options.digits = platform::AtomicWriteOptions::Digits::kDecimal;
  // The temporary name goes on every way out; a removal that fails changes
  // nothing about the failure being reported.
  options.report_removal_failure = false;
  return options;
}

// A FIFO, device or folder is no catalog file, and reading one could wait
// for ever.
errors::Result<std::string> readOpened(const platform::UniqueFd& fd, const std::filesystem::path& path,
                                       std::uint64_t max_bytes) {
  // Looks at the open descriptor and not at the path, so the file that was tested is the one that
  // is read, even if the name is replaced meanwhile.
  auto info = TRY(platform::Stat(fd.get()));
  if (!info.IsRegular()) return errors::Errorf("productcatalog: %s is not a regular file", path.string());
  auto bytes = platform::ReadAtMost(fd.get(), max_bytes);
  if (!bytes) return errors::Errorf("productcatalog: read %s: %w", path.string(), bytes.error());
  return bytes;
}

}  // namespace

errors::Result<void> atomicWrite(const std::filesystem::path& path, std::string_view bytes) {
  return platform::WriteFileAtomic(path, bytes, catalogWriteOptions());
}

errors::Result<void> atomicWriteAt(int dirfd, std::string_view name, std::string_view bytes) {
  return platform::WriteFileAtomicAt(dirfd, name, bytes, catalogWriteOptions());
}

errors::Result<std::string> readAtMost(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       bool follow_link) {
  // fd closes the file on every return, including a refusal in readOpened.
  platform::UniqueFd fd = TRY(follow_link ? platform::OpenFollowing(path) : platform::OpenNoFollow(path, O_RDONLY));
  return readOpened(fd, path, max_bytes);
}

errors::Result<std::string> readAtMostAt(int dirfd, std::string_view name, const std::filesystem::path& path,
                                         std::uint64_t max_bytes) {
  // The file is opened by name within dirfd; path only serves the messages.
  platform::UniqueFd fd = TRY(platform::OpenAt(dirfd, name, O_RDONLY));
  return readOpened(fd, path, max_bytes);
}

}  // namespace productcatalog
