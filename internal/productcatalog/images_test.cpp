/*
 * Runs the image checks, the asset set and the file helpers on small inputs made in the tests.
 * Image cases start from a valid encoded gradient and damage one aspect of it. Their asset record
 * is computed from the damaged bytes, so size and digest fit and a later check has to find the
 * damage. The asset-set tests need only records with made-up digests, because no image is read
 * there. The file tests work in a folder of their own and also look at which names are left
 * behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "productcatalog/images.h"
#include "productcatalog/testing/images.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
using testing::EncodeJPEG;
using testing::EncodePNG;
using testing::Gradient;
using testing::PNGChunk;

// The record always fits the bytes given, so tests of a wrong size or digest have to change the
// bytes afterwards.
Asset AssetFor(const std::string& bytes, std::string type) {
  return Asset{seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)), std::move(type), bytes.size()};
}

// Reduces the outcome to one string, "ok" or the message, so that a table can hold it.
std::string Check(const std::string& bytes, const char* type) {
  auto ok = verifyAsset(AssetFor(bytes, type), bytes);
  return ok ? "ok" : ok.error().Message();
}

// Sets the IHDR width of a PNG and fixes the chunk's checksum.
std::string WithWidth(std::string png, std::uint32_t width) {
  // The header data starts at 16, after the 8 byte signature and the chunk's length and type. It
  // is 13 bytes long and followed by a 4 byte checksum, so the rest of the file starts at 33.
  std::string data = png.substr(16, 13);
  // Writes the width with the highest byte first: 4097 becomes 00 00 10 01.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((width >> (24 - 8 * i)) & 0xff);
  return png.substr(0, 8) + PNGChunk("IHDR", data) + png.substr(33);
}

TEST(VerifyAsset, ImageChecks) {
  const std::string png = EncodePNG(Gradient(40, 30));
  const std::string jpeg = EncodeJPEG(Gradient(40, 30));
  std::string flipped_idat = png;
  // The type name takes 4 bytes, so this changes the fifth byte of the image data and leaves the
  // chunk's length and type intact.
  flipped_idat[png.find("IDAT") + 8] ^= 0x55;  // the checksum no longer fits
  const std::string big_jpeg = EncodeJPEG(Gradient(256, 256));
  std::string damaged_scan = big_jpeg.substr(0, big_jpeg.size() * 3 / 4);  // the scan stops early
  std::string garbled_scan = big_jpeg;
  // Overwrites 64 bytes from the middle on, so the header stays readable and the fault shows up
  // only in the full decode.
  for (std::size_t i = big_jpeg.size() / 2; i < big_jpeg.size() / 2 + 64; ++i) garbled_scan[i] = '\xff';
  // The literal is split because a hex escape takes in every hex digit that follows: "abcd" would
  // become part of the last \xff.
  std::string huge_chunk = png + std::string("\xff\xff\xff\xff" "abcd" "0123", 12);
  // Claims 16 data bytes, so the chunk needs 28, but only these 12 are there. The explicit length
  // keeps the zero bytes, at which a plain C string would end.
  std::string long_last_chunk = png + std::string("\x00\x00\x00\x10" "zzzz" "0123", 12);
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
    std::string want;
  } cases[] = {
      {"png", png, "image/png", "ok"},
      {"jpeg", jpeg, "image/jpeg", "ok"},
      {"png declared as jpeg", png, "image/jpeg", "invalid image format or dimensions"},
      {"jpeg declared as png", jpeg, "image/png", "invalid image format or dimensions"},
      {"4,096 pixels wide", EncodePNG(Gradient(4096, 2)), "image/png", "ok"},
      {"4,097 by 10", EncodePNG(Gradient(4097, 10)), "image/png", "invalid image format or dimensions"},
      {"4,097 high jpeg", EncodeJPEG(Gradient(2, 4097)), "image/jpeg", "invalid image format or dimensions"},
      {"zero width in the header", WithWidth(png, 0), "image/png", "invalid image format or dimensions"},
      {"neither png nor jpeg", "GIF89a\x01\x00\x01\x00", "image/png", "invalid image format or dimensions"},
      {"animation chunk", testing::InsertBeforeIEND(png, PNGChunk("acTL", std::string(8, '\0'))), "image/png",
       "animated images are not supported"},
      {"animation chunk after the end chunk", png + PNGChunk("acTL", std::string(8, '\0')), "image/png",
       "animated images are not supported"},
      {"other chunk after the end chunk", png + PNGChunk("tEXt", "a\0b"), "image/png", "ok"},
      {"fewer than 12 trailing bytes", png + "12345", "image/png", "ok"},
      {"last chunk claims more than remains", long_last_chunk, "image/png", "invalid PNG chunk"},
      {"chunk length 0xFFFFFFFF", huge_chunk, "image/png", "invalid PNG chunk"},
      {"bad checksum in the image data", flipped_idat, "image/png", "invalid image data: ..."},
      {"jpeg with a cut scan", damaged_scan, "image/jpeg", "invalid image data: ..."},
      {"jpeg with a garbled scan", garbled_scan, "image/jpeg", "invalid image data: ..."},
  };
  for (const auto& c : cases) {
    std::string got = Check(c.bytes, c.type);
    // The text after the prefix comes from libpng or libjpeg and may differ between their
    // versions, so only the part before the dots is compared.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(VerifyAsset, SizeAndDigest) {
  const std::string png = EncodePNG(Gradient(8, 8));
  Asset asset = AssetFor(png, "image/png");
  EXPECT_EQ(verifyAsset(asset, png + "x").error().Message(), "asset bytes or digest mismatch");
  EXPECT_EQ(verifyAsset(asset, png.substr(1)).error().Message(), "asset bytes or digest mismatch");
  std::string other = png;
  // Keeps the size the same, so here the digest alone has to catch the change; the two cases above
  // differ in size.
  other[other.size() - 1] ^= 1;
  EXPECT_EQ(verifyAsset(asset, other).error().Message(), "asset bytes or digest mismatch");
}

ProductCatalog WithAssets(std::vector<std::vector<Asset>> per_product) {
  ProductCatalog c;
  // Products is optional: emplace makes it present but empty, which is not the same as the absent
  // list in the last case of the next test.
  c.Products.emplace();
  for (auto& assets : per_product) {
    Product p;
    p.Assets = std::move(assets);
    c.Products->push_back(std::move(p));
  }
  return c;
}

// Only the numbers in the records matter here: the digests are made up and no image bytes exist.
TEST(CatalogAssets, DistinctImagesAndTheRevisionLimit) {
  Asset a{"sha256:" + std::string(64, 'a'), "image/png", 10};
  Asset b{"sha256:" + std::string(64, 'b'), "image/jpeg", 20};
  auto set = catalogAssets(WithAssets({{a, b}, {a}}), 100);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);

  // Both variants keep the digest of a and change a single field, so each shows that this field
  // alone makes a conflict.
  Asset a_jpeg = a;
  a_jpeg.ContentType = "image/jpeg";
  Asset a_longer = a;
  a_longer.Bytes = 11;
  EXPECT_EQ(catalogAssets(WithAssets({{a}, {a_jpeg}}), 1).error().Message(), "conflicting asset descriptors");
  EXPECT_EQ(catalogAssets(WithAssets({{a}, {a_longer}}), 1).error().Message(), "conflicting asset descriptors");

  // 1,000,000 catalog bytes and 25,214,400 image bytes are exactly the limit.
  std::vector<Asset> big;
  // Five images of 5,042,880 bytes make 25,214,400. The last character differs, as equal digests
  // would count as one image.
  for (int i = 0; i < 5; ++i) big.push_back({"sha256:" + std::string(63, 'c') + char('0' + i), "image/png", 5042880});
  EXPECT_TRUE(catalogAssets(WithAssets({big}), 1000000));
  // One catalog byte more gives 26,214,401, just past the limit of 26,214,400.
  EXPECT_EQ(catalogAssets(WithAssets({big}), 1000001).error().Message(), "complete revision exceeds 25 megabytes");
  // A shared image counts once.
  EXPECT_TRUE(catalogAssets(WithAssets({big, big}), 1000000));
  EXPECT_TRUE(catalogAssets(ProductCatalog{}, 5)->empty());
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Anything left by an
    // earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("pc-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(AtomicWriteTest, OwnerOnlyWholeReplacement) {
  // Without a mask the file gets exactly the mode that was asked for. Under a mask of 077 even a
  // request for 0666 would end as 0600 and pass. The mask belongs to the whole process, so it is
  // put back at once.
  mode_t old = ::umask(0);
  auto first = atomicWrite(dir_ / "target", "first");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(atomicWrite(dir_ / "target", "second"));
  std::ifstream in(dir_ / "target");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
  // The target is the only name left, so both writes have cleared their temporary files away.
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

TEST_F(AtomicWriteTest, FailureLeavesTargetAndNoTemporaryFile) {
  // The folder is not empty, so the check below can show that its content also survived the failed
  // write.
  fs::create_directories(dir_ / "occupied" / "inner");
  EXPECT_FALSE(atomicWrite(dir_ / "occupied", "bytes"));  // a folder cannot be replaced by a file
  EXPECT_TRUE(fs::is_directory(dir_ / "occupied" / "inner"));
  EXPECT_EQ(Names(), std::vector<std::string>{"occupied"});
  EXPECT_FALSE(atomicWrite(dir_ / "missing" / "target", "bytes"));
}

// A longer file is cut and not refused: with a limit of 4 the call succeeds and gives "0123".
// Noticing the cut is up to the caller.
TEST_F(AtomicWriteTest, ReadAtMostStopsAtTheLimit) {
  ASSERT_TRUE(atomicWrite(dir_ / "f", "0123456789"));
  EXPECT_EQ(*readAtMost(dir_ / "f", 4), "0123");
  EXPECT_EQ(*readAtMost(dir_ / "f", 100), "0123456789");
  fs::create_symlink(dir_ / "f", dir_ / "link");
  // The link leads to a readable regular file, so it is refused for being a link; the next line
  // reads it once following is allowed.
  EXPECT_FALSE(readAtMost(dir_ / "link", 100));
  EXPECT_TRUE(readAtMost(dir_ / "link", 100, /*follow_link=*/true));
}

}  // namespace
}  // namespace productcatalog
