// The asset set, the image checks and the store's file writes.
#include "productcatalog/images.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "productcatalog/image_decode.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {

errors::Result<AssetSet> catalogAssets(const ProductCatalog& catalog, std::uint64_t catalog_bytes) {
  AssetSet set;
  std::uint64_t total = catalog_bytes;
  if (total > maxRevisionBytes) return errors::New("complete revision exceeds 25 megabytes");
  if (!catalog.Products) return set;
  for (const Product& product : *catalog.Products) {
    if (!product.Assets) continue;
    for (const Asset& asset : *product.Assets) {
      auto it = set.find(asset.SHA256);
      if (it != set.end()) {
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

std::uint32_t BigEndian32(std::string_view b, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Every chunk from the signature to the end of the bytes, also past IEND.
errors::Result<void> WalkPNGChunks(std::string_view bytes) {
  std::uint64_t offset = 8;
  const std::uint64_t size = bytes.size();
  while (size - offset >= 12) {
    std::uint64_t length = BigEndian32(bytes, offset);
    if (size - offset < length + 12) return errors::New("invalid PNG chunk");
    if (bytes.substr(offset + 4, 4) == "acTL") return errors::New("animated images are not supported");
    offset += length + 12;
  }
  return errors::Ok();
}

}  // namespace

errors::Result<void> verifyAsset(const Asset& asset, std::string_view bytes) {
  if (bytes.size() != asset.Bytes || seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)) != asset.SHA256) {
    return errors::New("asset bytes or digest mismatch");
  }
  auto header = detail::DecodeImageHeader(bytes);
  if (!header || "image/" + header->format != asset.ContentType || header->width < 1 ||
      header->width > maxImageSide || header->height < 1 || header->height > maxImageSide) {
    return errors::New("invalid image format or dimensions");
  }
  if (header->format == "png") TRY(WalkPNGChunks(bytes));
  if (auto decoded = detail::DecodeWholeImage(bytes, *header); !decoded) {
    return errors::Errorf("invalid image data: %w", decoded.error());
  }
  return errors::Ok();
}

errors::Result<void> atomicWrite(const std::filesystem::path& path, std::string_view bytes) {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".catalog-";
  options.temp_suffix = "";
  return platform::WriteFileAtomic(path, bytes, options);
}

errors::Result<std::string> readAtMost(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       bool follow_link) {
  platform::UniqueFd fd;
  if (follow_link) {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return platform::MakeSysError("open", path.string(), errno);
  } else {
    fd = TRY(platform::OpenNoFollow(path, O_RDONLY));
  }
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    std::size_t want = std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::MakeSysError("read", path.string(), errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace productcatalog
