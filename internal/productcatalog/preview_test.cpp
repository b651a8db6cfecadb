/*
 * Runs the preview source against real files in a temporary folder, and the default paths against
 * environment variables and a replaced known-folder table. The source tests lay out a catalog with
 * its images, damage one part where a failure is wanted, and compare the candidate or the error
 * text. Two of them pass the candidate on to a Store, to show that the made-up pointer is good
 * enough for acceptance. Both fixtures undo their global changes in TearDown, since files,
 * variables and the folder table outlive a single test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/knownfolders.h"
#include "platform/syserror.h"
#include "productcatalog/preview.h"
#include "productcatalog/store.h"
#include "productcatalog/testing/fixtures.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests within one process share the name,
    // so leftovers are removed before the folder is made.
    dir_ = fs::temp_directory_path() / ("pc-preview-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the revision as a preview folder: catalog.json and assets/<hex>.
  fs::path Lay(const testing::Revision& r) {
    WriteFile(dir_ / "catalog.json", r.raw);
    // 7 is the length of "sha256:", the same cut that Fetch makes, so the files land where it
    // looks for them.
    for (const auto& [digest, bytes] : r.images) WriteFile(dir_ / "assets" / digest.substr(7), bytes);
    return dir_ / "catalog.json";
  }
  fs::path dir_;
};

TEST_F(PreviewTest, CandidateWithMadeUpPointer) {
  auto r = testing::WithImages(6);
  auto source = NewPreviewSource(Lay(r), "1.0.0");
  ASSERT_TRUE(source);
  auto candidate = source->Fetch(context::Context::Background());
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(candidate->Pointer.Channel, "preview");
  EXPECT_EQ(candidate->Pointer.Revision, 6u);
  // A local file has no publication time, and Fetch leaves the field at its default.
  EXPECT_EQ(candidate->Pointer.PublishedAt, "");
  EXPECT_EQ(candidate->Pointer.Catalog.SHA256, seam::crypto::DigestText(seam::crypto::SHA256Of(r.raw)));
  EXPECT_EQ(candidate->Pointer.Catalog.Bytes, r.raw.size());
  EXPECT_EQ(candidate->Raw, r.raw);
  EXPECT_EQ(candidate->Assets.size(), 2u);
  // The made-up pointer binds the bytes, so the store accepts it.
  Store store(dir_ / "store", "1.0.0", "ostrevale.com");
  auto accepted = store.Accept(*candidate);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->HighestAccepted, 6u);
}

// The cases build on each other: the image removed first stays missing, and the oversized catalog
// written next stays in place for the version case.
TEST_F(PreviewTest, Failures) {
  auto r = testing::WithImages(6);
  fs::path path = Lay(r);
  fs::remove(dir_ / "assets" / r.images.begin()->first.substr(7));
  auto source = NewPreviewSource(path, "1.0.0");
  ASSERT_TRUE(source);
  auto missing = source->Fetch(context::Context::Background());
  ASSERT_FALSE(missing);
  // The platform error must still be found through the wrapping, while the sentinel of the signed
  // source must not.
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist)) << missing.error().Message();
  EXPECT_FALSE(errors::Is(missing.error(), ErrUntrustedCatalog));

  // Pads the catalog with spaces to 1048577 bytes, one past the limit. Trailing spaces are still
  // valid JSON, so size is the only reason to refuse it. The missing image does not matter, as
  // images are read after validation.
  WriteFile(path, r.raw + std::string(1048577 - r.raw.size(), ' '));
  auto large = source->Fetch(context::Context::Background());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(),
            "productcatalog: validate preview catalog: product catalog: catalog exceeds 1048576 bytes");

  auto absent = NewPreviewSource(dir_ / "nothing.json", "1.0.0")->Fetch(context::Context::Background());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Message().starts_with("productcatalog: read preview catalog: "));

  // The path must be readable here, because Fetch reads the file before it configures the
  // validator. The bad version is then reported before the oversized catalog is looked at.
  auto bad_version = NewPreviewSource(path, "x")->Fetch(context::Context::Background());
  ASSERT_FALSE(bad_version);
  EXPECT_TRUE(bad_version.error().Message().starts_with("productcatalog: configure preview validator: "));

  for (auto [p, v] : {std::pair<fs::path, std::string>{"", "1.0.0"}, {path, ""}}) {
    auto none = NewPreviewSource(p, v);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "productcatalog: preview path and client version are required");
  }
}

// A FIFO (or a folder) where the catalog or an image should be is refused
// at once, also while a writer holds the FIFO open and never writes: the
// launch check must end.
TEST_F(PreviewTest, OnlyRegularFilesAreRead) {
  auto r = testing::WithImages(6);
  fs::path path = Lay(r);
  fs::path image = dir_ / "assets" / r.images.begin()->first.substr(7);
  struct Case {
    const char* name;
    fs::path at;
    bool fifo;
    bool writer;
  };
  for (const Case& c : {Case{"catalog FIFO", path, true, false}, Case{"catalog FIFO with a writer", path, true, true},
                        Case{"image FIFO", image, true, false}, Case{"catalog folder", path, false, false}}) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case replaced; all cases share one folder.
    Lay(r);
    // mkfifo fails when the name already exists, so the regular file has to go first.
    fs::remove(c.at);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
    } else {
      fs::create_directory(c.at);
    }
    int writer = -1;
    if (c.writer) {
      int reader = ::open(c.at.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer's open return
      // A non-blocking open for writing fails with ENXIO while a FIFO has no reader, hence the
      // reader above. It is closed again so that only the silent writer is left when Fetch runs.
      writer = ::open(c.at.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      ::close(reader);
    }
    auto got = NewPreviewSource(path, "1.0.0")->Fetch(context::Context::Background());
    // Closed after Fetch, so the writer was there during the whole read, and before the assertion,
    // which would leave the test on failure and leak the descriptor.
    if (writer >= 0) ::close(writer);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("is not a regular file"), std::string::npos) << got.error().Message();
    // The next Lay writes to this path: opening a leftover FIFO for writing would block without a
    // reader, and a leftover folder could not be opened as a file.
    fs::remove_all(c.at);
  }
}

TEST_F(PreviewTest, EmbeddedDefaultCatalogLoadsAndIsAccepted) {
  auto source = NewPreviewSource(fs::path(PREVIEW_CATALOG_DIR) / "catalog.json", "0.1.0");
  ASSERT_TRUE(source);
  auto candidate = source->Fetch(context::Context::Background());
  ASSERT_TRUE(candidate) << candidate.error().Message();
  std::vector<std::string> apps;
  for (const auto& p : *candidate->Catalog.Products) apps.push_back(p.App);
  // Compares the order as well as the names, so reordering the products in the catalog fails here.
  EXPECT_EQ(apps, (std::vector<std::string>{"zevko", "saxel", "corvinel"}));
  EXPECT_FALSE(candidate->Assets.empty());
  // The program's built-in maker domain.
  Store store(dir_ / "store", "0.1.0", "ostrevale.com");
  auto accepted = store.Accept(*candidate);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // Reads the revision back from disk; the bytes must equal those of the source exactly, since the
  // digest is bound to them.
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Raw, candidate->Raw);
}

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"QUORVANTIDE_PRODUCT_CATALOG_PATH", "QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH",
                             "QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH"}) {
      ::unsetenv(name);
    }
    // Set only by tests that called FakeFolders; the others leave the table alone.
    if (saved_) platform::SetKnownFolders(*saved_);
  }
  void FakeFolders() {
    // SetKnownFolders hands back the table it replaces, which is kept for TearDown. Folders other
    // than the two expected ones fail, so a lookup of the wrong folder shows.
    saved_ = platform::SetKnownFolders([](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kRoamingAppData) return fs::path("/roaming");
      if (f == platform::KnownFolder::kLocalAppData) return fs::path("/local");
      return platform::ErrFolderUnavailable;
    });
  }
  std::optional<platform::KnownFolderTable> saved_;
};

TEST_F(EnvTest, DefaultFolders) {
  FakeFolders();
  ::setenv("QUORVANTIDE_PRODUCT_CATALOG_PATH", "", 1);  // empty counts as unset
  EXPECT_EQ(*DefaultPath(), fs::path("/roaming/Quorvantide/product-catalog"));
  EXPECT_EQ(*DefaultPreviewStatePath(), fs::path("/local/Quorvantide/product-catalog-preview"));
  ::setenv("QUORVANTIDE_PRODUCT_CATALOG_PATH", "/x/store", 1);
  ::setenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH", "/y/preview", 1);
  EXPECT_EQ(*DefaultPath(), fs::path("/x/store"));
  EXPECT_EQ(*DefaultPreviewStatePath(), fs::path("/y/preview"));

  // The returned table is dropped on purpose: it is the fake one, and saved_ must keep the real
  // one.
  platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<fs::path> {
    return platform::ErrFolderUnavailable;
  });
  ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PATH");
  ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH");
  auto path = DefaultPath();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Message().starts_with("productcatalog: resolve user config directory: "));
  EXPECT_TRUE(errors::Is(path.error(), platform::ErrFolderUnavailable));
  EXPECT_TRUE(DefaultPreviewStatePath().error().Message().starts_with("productcatalog: resolve user cache directory: "));
}

TEST_F(EnvTest, PreviewPathIsTheVariableUnchanged) {
  ::unsetenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH");
  EXPECT_EQ(PreviewPath(), "");
  ::setenv("QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH", " /a b/catalog.json ", 1);
  // The spaces at both ends must survive: the value is neither trimmed nor normalized.
  EXPECT_EQ(PreviewPath(), " /a b/catalog.json ");
}

}  // namespace
}  // namespace productcatalog
