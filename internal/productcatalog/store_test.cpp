/*
 * Runs acceptances and loads against a real folder and checks both the results and the files they
 * leave. A test usually accepts built revisions, damages or removes files by hand, and loads again
 * through a new Store, so that what comes back was read from disk. On disk, revisions/N holds one
 * catalog with its images, state.json names the active and previous revisions, and high-water
 * repeats the highest number as bare text. The fixture's fake clock and sleeper share one time, so
 * the lock wait and the names of files set aside can be checked without real delays.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "context/testing/fakes.h"
#include "logging/testing/capture.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "productcatalog/store.h"
#include "productcatalog/testing/fixtures.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::Json;
using testing::WithImages;
using testing::WithoutImages;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected content fails instead of throwing.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Replaces the whole file but creates no folder, and a failed write goes unreported; the parent
// folder must exist first.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string Digest(const std::string& bytes) { return seam::crypto::DigestText(seam::crypto::SHA256Of(bytes)); }
// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits; a failed call leaves the zeroed struct and
// gives 0.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test owns one folder, which its helpers reopen through new Store objects.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs running at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("pc-store-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left. The folder is not made
    // again here; the store has to create it.
    fs::remove_all(dir_);
    clock_ = std::make_shared<context::testing::FakeClock>();
    // The sleeper is built on the same clock, so a retry loop that sleeps also moves the time it
    // measures.
    sleeper_ = std::make_shared<context::testing::FakeSleeper>(clock_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The version is that of the running program, which decides how a stored catalog is presented on
  // loading.
  Store MakeStore(std::string version = "1.0.0") {
    StoreOptions options;
    options.clock = clock_;
    options.sleeper = sleeper_;
    return Store(dir_, std::move(version), "ostrevale.com", options);
  }
  errors::Result<Snapshot> Accept(const testing::Revision& r) { return MakeStore().Accept(CandidateFor(r)); }
  fs::path Rev(std::uint64_t n) const { return dir_ / "revisions" / std::to_string(n); }
  stateRecord State() {
    auto s = parseState(Read(dir_ / "state.json"));
    // Throwing ends the test at once, where returning an empty record would lead to misleading
    // comparisons later.
    if (!s) throw std::runtime_error(s.error().Message());
    return *s;
  }

  fs::path dir_;
  std::shared_ptr<context::testing::FakeClock> clock_;
  std::shared_ptr<context::testing::FakeSleeper> sleeper_;
};

// The folder itself does not exist yet, which must read as nothing accepted and not as a file
// error.
TEST_F(StoreTest, EmptyFolderHasNothingAccepted) {
  auto loaded = MakeStore().Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(errors::Is(loaded.error(), ErrNoAccepted));
}

TEST_F(StoreTest, FirstAcceptanceWritesEveryFile) {
  auto r = WithImages(3);
  auto accepted = Accept(r);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->HighestAccepted, 3u);
  EXPECT_EQ(accepted->Raw, r.raw);

  EXPECT_EQ(Read(Rev(3) / "catalog.json"), r.raw);
  for (const auto& [digest, bytes] : r.images) {
    // Digests are written as "sha256:" and hex digits; dropping those 7 characters leaves the hex
    // part, which is the image's file name.
    fs::path image = Rev(3) / "assets" / digest.substr(7);
    EXPECT_EQ(Read(image), bytes);
    EXPECT_EQ(Mode(image), 0600u);
  }
  stateRecord s = State();
  EXPECT_EQ(s.Active, (revisionRecord{3, Digest(r.raw)}));
  // There was no active revision before this one, so none can become the previous.
  EXPECT_FALSE(s.Previous);
  EXPECT_EQ(s.HighestAccepted, 3u);
  EXPECT_EQ(s.HighestAcceptedSHA256, Digest(r.raw));
  // The mark is the bare number with no line end; a later test shows that "9" with a line end is
  // not read.
  EXPECT_EQ(Read(dir_ / "high-water"), "3");
  for (fs::path p : {dir_ / "state.json", dir_ / "high-water", dir_ / ".catalog.lock", Rev(3) / "catalog.json"}) {
    EXPECT_EQ(Mode(p), 0600u) << p;
  }
  // The store's folders are for their owner alone, whichever level they are on.
  for (fs::path p : {dir_, dir_ / "revisions", Rev(3), Rev(3) / "assets"}) EXPECT_EQ(Mode(p), 0700u) << p;
  // Temporary files start with ".catalog-" and must be gone after success. The lock file
  // ".catalog.lock" stays and does not match, having a dot where they have a hyphen.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".catalog-")) << e.path();
  }

  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Raw, r.raw);
  EXPECT_EQ(loaded->Catalog, accepted->Catalog);
}

// The user's configuration folder kept elsewhere and linked in: the store
// works at the link's target and keeps its revisions there.
TEST_F(StoreTest, AStoreBelowALinkedFolderWorksAtItsTarget) {
  fs::create_directories(dir_ / "kept");
  // Only "config", above the store's own folder, is a link. The folders below it do not exist yet
  // and have to be created at the target.
  fs::create_directory_symlink(dir_ / "kept", dir_ / "config");
  auto store = [&] {
    StoreOptions options;
    options.clock = clock_;
    options.sleeper = sleeper_;
    return Store(dir_ / "config/Quorvantide/product-catalog", "1.0.0", "ostrevale.com", options);
  };
  ASSERT_TRUE(store().Accept(CandidateFor(WithImages(1, 1)))) << "first";
  auto r = WithImages(2, 2);
  auto accepted = store().Accept(CandidateFor(r));
  ASSERT_TRUE(accepted) << accepted.error().Message();
  const fs::path at = dir_ / "kept/Quorvantide/product-catalog";
  // Reading through "kept" and not through "config" proves where the files really landed.
  EXPECT_EQ(Read(at / "revisions/2/catalog.json"), r.raw);
  EXPECT_EQ(Read(at / "high-water"), "2");
  EXPECT_EQ(Mode(at), 0700u);
  auto loaded = store().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Raw, r.raw);

  // The store's own folders are never followed through a link.
  fs::rename(at / "revisions/2", at / "moved");
  // The link leads to the untouched, valid files of revision 2, so nothing but the link itself can
  // make that revision fail.
  fs::create_directory_symlink(at / "moved", at / "revisions/2");
  auto through = store().Load();
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(through->Catalog.Revision, 1u) << "fell back from the linked revision";
}

// A folder above the store that another account may change refuses the
// store by name.
TEST_F(StoreTest, AFolderAboveAnotherAccountCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::create_directories(dir_ / "shared");
  // The folder now belongs to another account, which could swap what lies below it.
  ASSERT_EQ(::chown((dir_ / "shared").c_str(), 65534, 65534), 0);
  Store store(dir_ / "shared/product-catalog", "1.0.0", "ostrevale.com");
  // Reading and accepting must both refuse, so a store cannot be set up there either.
  for (auto result : {store.Load(), store.Accept(CandidateFor(WithImages(1, 1)))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), platform::ErrUnsafeFolder)) << result.error().Message();
    // The message names the resolved path, so the expected text is made canonical too; the
    // temporary folder may itself be reached through a link.
    EXPECT_NE(result.error().Message().find(fs::canonical(dir_ / "shared").string()), std::string::npos);
  }
  // The refusal comes before any folder is created below the shared one.
  EXPECT_FALSE(fs::exists(dir_ / "shared/product-catalog"));
}

TEST_F(StoreTest, CatalogWithoutImagesHasNoAssetsFolder) {
  ASSERT_TRUE(Accept(WithoutImages(1)));
  EXPECT_TRUE(fs::exists(Rev(1) / "catalog.json"));
  EXPECT_FALSE(fs::exists(Rev(1) / "assets"));
}

// With 3 accepted after 1 and 2, the active revision is 3, the previous is 2, and the folder of 1
// is deleted.
TEST_F(StoreTest, KeepsOnePreviousRevision) {
  ASSERT_TRUE(Accept(WithImages(1, 1)));
  ASSERT_TRUE(Accept(WithImages(2, 2)));
  EXPECT_EQ(State().Previous->Revision, 1u);
  ASSERT_TRUE(Accept(WithImages(3, 3)));
  EXPECT_EQ(State().Previous->Revision, 2u);
  EXPECT_FALSE(fs::exists(Rev(1)));
  EXPECT_TRUE(fs::exists(Rev(2)));
  EXPECT_EQ(Read(dir_ / "high-water"), "3");
}

TEST_F(StoreTest, SameAsActiveChangesNothingOrRepairs) {
  auto r = WithImages(5);
  ASSERT_TRUE(Accept(r));
  std::string state = Read(dir_ / "state.json");
  auto again = Accept(r);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->HighestAccepted, 5u);
  // The same bytes under the active number leave the state file unchanged byte for byte.
  EXPECT_EQ(Read(dir_ / "state.json"), state);

  // The state still names revision 5 as active, but its files are gone; accepting the same bytes
  // must put them back without touching the state.
  fs::remove(Rev(5) / "catalog.json");
  fs::remove_all(Rev(5) / "assets");
  auto repaired = Accept(r);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(Read(Rev(5) / "catalog.json"), r.raw);
  EXPECT_EQ(Read(dir_ / "state.json"), state);
  EXPECT_TRUE(MakeStore().Load());
}

TEST_F(StoreTest, OlderAndConflictingRevisions) {
  ASSERT_TRUE(Accept(WithImages(5)));
  auto older = Accept(WithImages(4));
  ASSERT_FALSE(older);
  EXPECT_TRUE(errors::Is(older.error(), ErrOlderRevision));
  EXPECT_EQ(older.error().Message(), "productcatalog: older catalog revision: candidate 4, highest 5");
  // The refusal comes before the revision's folder is made.
  EXPECT_FALSE(fs::exists(Rev(4)));

  // The second argument varies the content, so this is number 5 again with other bytes: a
  // conflict, not an older revision.
  auto conflict = Accept(WithImages(5, 9));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(errors::Is(conflict.error(), ErrRevisionConflict));
  EXPECT_EQ(conflict.error().Message(),
            "productcatalog: catalog revision conflicts with accepted state: revision 5 has different content");
}

TEST_F(StoreTest, HighWaterOutlivesTheState) {
  ASSERT_TRUE(Accept(WithoutImages(9)));
  // With the state and the revisions gone, the high-water file alone still remembers 9.
  fs::remove(dir_ / "state.json");
  fs::remove_all(dir_ / "revisions");
  auto older = Accept(WithoutImages(8));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(), "productcatalog: older catalog revision: candidate 8, highest 9");

  // "9" and a line end does not read; the largest revision folder counts.
  Write(dir_ / "high-water", "9\n");
  fs::create_directories(Rev(7));
  // The mark is unreadable and folder 7 is the largest, so the highest counts as 7, and an equal
  // number is not older.
  EXPECT_TRUE(Accept(WithoutImages(7)));
  // The acceptance writes the mark afresh, here as 7 in place of the unreadable 9.
  EXPECT_EQ(Read(dir_ / "high-water"), "7");
}

TEST_F(StoreTest, UnreadableStateIsSetAsideAndRebuilt) {
  // In order: a repeated key, an unknown key, a second value after the first, text that is no
  // JSON, and 64 nested arrays. Each must be rejected as a whole, not read in part.
  const std::string bad[] = {
      "{\"schema_version\":1,\"schema_version\":1}",
      "{\"schema_version\":1,\"unknown\":true}",
      "{} {}",
      "not json",
      std::string(64, '[') + "1" + std::string(64, ']'),
  };
  auto r1 = WithImages(1, 1);
  auto r2 = WithImages(2, 2);
  ASSERT_TRUE(Accept(r1));
  ASSERT_TRUE(Accept(r2));
  stateRecord good = State();
  std::string highest = "sha256:" + std::string(64, 'e');
  std::vector<std::string> cases(std::begin(bad), std::end(bad));
  stateRecord v2 = good;
  // The record is well formed apart from its schema version, so the version alone must cause the
  // rejection.
  v2.SchemaVersion = 2;
  cases.push_back(encodeState(v2));
  std::string upper = encodeState(good);
  // The first hex digit after "sha256:" becomes an uppercase letter, which the record's digests do
  // not allow.
  upper.replace(upper.find("sha256:") + 7, 1, "A");
  cases.push_back(upper);
  stateRecord swapped = good;
  // Previous now repeats the active revision, number 2 with the same digest, so it offers nothing
  // to fall back to.
  swapped.Previous = revisionRecord{2, good.Active.SHA256};
  cases.push_back(encodeState(swapped));

  for (const std::string& content : cases) {
    Write(dir_ / "state.json", content);
    // The name of the file set aside holds the time in nanoseconds. Moving the clock gives each
    // round a name of its own, so no round can pass on the file of an earlier one.
    clock_->Advance(std::chrono::seconds(1));
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
    auto loaded = MakeStore().Load();
    ASSERT_TRUE(loaded) << content << ": " << loaded.error().Message();
    EXPECT_EQ(loaded->Raw, r2.raw) << content;
    fs::path quarantined = dir_ / ("state.json.corrupt-" + std::to_string(nanos));
    // The rejected bytes are kept exactly as they were.
    EXPECT_EQ(Read(quarantined), content);
    stateRecord rebuilt = State();
    // Both entries are found again from the revision folders: 2 as active and 1 as previous.
    EXPECT_EQ(rebuilt.Active, good.Active) << content;
    EXPECT_EQ(rebuilt.Previous, good.Previous) << content;
    EXPECT_EQ(rebuilt.HighestAccepted, 2u);
  }
}

TEST_F(StoreTest, NothingToRebuildFromIsCorruptThenEmpty) {
  fs::create_directories(dir_);
  // The first load sets the broken file aside and reports the corruption. The second finds no
  // state file at all, so the store counts as empty.
  Write(dir_ / "state.json", "{");
  auto first = MakeStore().Load();
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), ErrCorruptState)) << first.error().Message();
  auto second = MakeStore().Load();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrNoAccepted)) << second.error().Message();
}

TEST_F(StoreTest, RebuildBelowTheHighWater) {
  ASSERT_TRUE(Accept(WithImages(5, 5)));
  ASSERT_TRUE(Accept(WithImages(6, 6)));
  fs::remove(dir_ / "state.json");
  // The mark stands above both stored revisions, 5 and 6, as if 9 had been accepted and its files
  // lost.
  Write(dir_ / "high-water", "9");
  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  stateRecord s = State();
  EXPECT_EQ(s.Active.Revision, 6u);
  EXPECT_EQ(s.Previous->Revision, 5u);
  EXPECT_EQ(s.HighestAccepted, 9u);
  // No catalog of revision 9 is there to take a digest from, so the field stays empty.
  EXPECT_EQ(s.HighestAcceptedSHA256, "");

  // 9 equals the highest, but without a recorded digest the bytes cannot be shown to be the same,
  // so it is refused as a conflict.
  auto nine = Accept(WithoutImages(9));
  ASSERT_FALSE(nine);
  EXPECT_TRUE(errors::Is(nine.error(), ErrRevisionConflict));
  // 7 is newer than the active 6 and still refused, because the limit is the highest accepted
  // number, 9.
  auto seven = Accept(WithoutImages(7));
  ASSERT_FALSE(seven);
  EXPECT_TRUE(errors::Is(seven.error(), ErrOlderRevision));
  EXPECT_TRUE(Accept(WithoutImages(10)));
}

TEST_F(StoreTest, LeadingZeroFolderDoesNotAliasARevision) {
  ASSERT_TRUE(Accept(WithImages(6, 6)));
  ASSERT_TRUE(Accept(WithImages(7, 7)));
  // Both names could be read as the number 7. Counted as revisions, they could make 7 its own
  // previous, and a later cleanup of the previous would delete the active files.
  fs::copy(Rev(7), dir_ / "revisions" / "07", fs::copy_options::recursive);
  fs::copy(Rev(7), dir_ / "revisions" / "+7", fs::copy_options::recursive);
  fs::remove(dir_ / "state.json");
  ASSERT_TRUE(MakeStore().Load());
  stateRecord s = State();
  EXPECT_EQ(s.Active.Revision, 7u);
  ASSERT_TRUE(s.Previous);
  EXPECT_EQ(s.Previous->Revision, 6u);

  // The next acceptance removes only the old previous revision, and the
  // fallback to 7 still works.
  auto eight = WithImages(8, 8);
  ASSERT_TRUE(Accept(eight));
  EXPECT_FALSE(fs::exists(Rev(6)));
  ASSERT_TRUE(fs::exists(Rev(7)));
  // Without its images revision 8 fails its check, which forces the load to use 7.
  fs::remove_all(Rev(8) / "assets");
  auto fallback = MakeStore().Load();
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ(fallback->Catalog.Revision, 7u);
}

TEST_F(StoreTest, FallsBackToThePreviousRevisionAndRecovers) {
  auto r1 = WithImages(1, 1);
  auto r2 = WithImages(2, 2);
  ASSERT_TRUE(Accept(r1));
  ASSERT_TRUE(Accept(r2));
  // One missing image is enough to fail the whole active revision.
  fs::remove(Rev(2) / "assets" / r2.images.begin()->first.substr(7));
  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Raw, r1.raw);
  // The active revision goes back to 1, but the highest accepted stays 2, so a fallback does not
  // open the way for older catalogs.
  EXPECT_EQ(loaded->HighestAccepted, 2u);
  stateRecord s = State();
  EXPECT_EQ(s.Active.Revision, 1u);
  // Revision 1 has moved from previous to active, and the failed 2 does not take its place as a
  // fallback.
  EXPECT_FALSE(s.Previous);
  EXPECT_EQ(s.HighestAccepted, 2u);
  // The digest of revision 2 is kept, which is how the same bytes can be recognised when they are
  // fetched again.
  EXPECT_EQ(s.HighestAcceptedSHA256, Digest(r2.raw));
  EXPECT_TRUE(fs::exists(Rev(2)));  // left in place

  // The damaged revision fetched again with the same bytes becomes active.
  auto again = Accept(r2);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(State().Active.Revision, 2u);
  EXPECT_EQ(State().Previous->Revision, 1u);
  ASSERT_TRUE(MakeStore().Load());
  EXPECT_EQ(MakeStore().Load()->Raw, r2.raw);

  // After a fallback, a revision below the highest is still refused.
  fs::remove(Rev(2) / "catalog.json");
  ASSERT_EQ(MakeStore().Load()->Raw, r1.raw);
  // Number 1 is active again and these bytes differ, yet the answer is older and not conflict: 1
  // is compared with the highest, 2, first.
  auto below = Accept(WithImages(1, 7));
  ASSERT_FALSE(below);
  EXPECT_TRUE(errors::Is(below.error(), ErrOlderRevision));
}

// The fallback of a state that never recorded the highest digest: the
// damaged active revision was the highest, so its digest is recorded and
// other bytes under that number stay refused; the fallback is logged.
TEST_F(StoreTest, FallbackRecordsTheFailedActiveDigest) {
  auto r1 = WithImages(1, 1);
  auto r2 = WithImages(2, 2);
  ASSERT_TRUE(Accept(r1));
  ASSERT_TRUE(Accept(r2));
  stateRecord old = State();
  // Imitates a state with the highest number but no digest for it; the active entry still carries
  // the digest of revision 2.
  old.HighestAcceptedSHA256.clear();
  Write(dir_ / "state.json", encodeState(old));
  Write(Rev(2) / "catalog.json", "damaged");

  // The capture has to exist before the load, or the fallback's log line would be missed.
  logging::testing::LogCapture log;
  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Raw, r1.raw);
  // The digest comes from the active entry, since the file on disk now holds other bytes.
  EXPECT_EQ(State().HighestAcceptedSHA256, Digest(r2.raw));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("quorvantide: product catalog store: active revision 2 failed its check, "
                                         "falling back to revision 1: "))
      << log.lines()[0];

  // Number 2 with other content must not slip in through the gap left by the damaged revision.
  auto other = Accept(WithImages(2, 9));
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrRevisionConflict)) << other.error().Message();
  // The highest revision returns: the damaged catalog of that number makes
  // way for the fetched one.
  auto back = Accept(r2);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(MakeStore().Load()->Raw, r2.raw);
}

// After a fallback the highest revision comes back while its folder still
// holds a catalog with other bytes; the acceptance replaces it.
TEST_F(StoreTest, HighestRevisionReturnsOverItsDamagedCatalog) {
  auto r1 = WithImages(1, 1);
  auto r2 = WithImages(2, 2);
  // Three kinds of damage: valid JSON that is no catalog, a file cut in half, and one added space,
  // which JSON allows but the digest does not.
  for (std::string damaged : {std::string("{}"), r2.raw.substr(0, r2.raw.size() / 2), r2.raw + " "}) {
    SCOPED_TRACE(damaged.size());
    // Each round starts from an empty folder, so an earlier kind of damage cannot affect the next.
    fs::remove_all(dir_);
    ASSERT_TRUE(Accept(r1));
    ASSERT_TRUE(Accept(r2));
    Write(Rev(2) / "catalog.json", damaged);
    // The load is what performs the fallback and records revision 1 as active; without it the next
    // acceptance would meet revision 2 still active.
    ASSERT_EQ(MakeStore().Load()->Raw, r1.raw);
    ASSERT_EQ(State().Active.Revision, 1u);

    auto back = Accept(r2);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(Read(Rev(2) / "catalog.json"), r2.raw);
    stateRecord s = State();
    EXPECT_EQ(s.Active.Revision, 2u);
    ASSERT_TRUE(s.Previous);
    // The revision that was active during the fallback becomes the previous again.
    EXPECT_EQ(s.Previous->Revision, 1u);
    EXPECT_EQ(MakeStore().Load()->Raw, r2.raw);
  }
}

TEST_F(StoreTest, BothRevisionsDamaged) {
  auto r1 = WithImages(1, 1);
  auto r2 = WithImages(2, 2);
  ASSERT_TRUE(Accept(r1));
  ASSERT_TRUE(Accept(r2));
  Write(Rev(1) / "catalog.json", "{}");
  Write(Rev(2) / "catalog.json", "{}");
  auto loaded = MakeStore().Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(errors::Is(loaded.error(), ErrNoAccepted));
  // The message goes on with the reason the active revision failed, so the cause is not lost
  // behind the general error.
  EXPECT_TRUE(loaded.error().Message().starts_with("productcatalog: no accepted catalog: active: "));
}

TEST_F(StoreTest, StoredImageWithAnExtraByteFails) {
  auto r = WithImages(1);
  ASSERT_TRUE(Accept(r));
  const auto& [digest, bytes] = *r.images.begin();
  // The expected bytes are all there, with one more after them; a reader that stopped at the
  // expected size would miss it.
  Write(Rev(1) / "assets" / digest.substr(7), bytes + "x");
  Store store = MakeStore();
  Asset asset;
  auto catalog = CandidateFor(r).Catalog;
  // Finds the catalog's own entry for the damaged image, because readAsset checks the file against
  // that entry.
  for (const auto& p : *catalog.Products) {
    // A product may have no list of images, which counts as an empty one.
    for (const auto& a : p.Assets.value_or(std::vector<Asset>{})) {
      if (a.SHA256 == digest) asset = a;
    }
  }
  // Calls the read directly, so the exact error is seen and not a fallback's summary of it.
  auto read = store.readAsset(1, asset);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "asset bytes or digest mismatch");
}

TEST_F(StoreTest, InvalidCandidatesWriteNothing) {
  auto destination = [](std::string url) {
    Json c = pct::ValidCatalog(1);
    // Changes one action's destination and leaves the rest valid, so the address is the sole cause
    // of refusal.
    c["products"][1]["actions"][1]["destination"] = url;
    return testing::Build(c, {});
  };
  // In order: another host, the right domain with an explicit port, a name that merely ends in the
  // same letters, and the domain used as the front part of another one.
  for (std::string url : {"https://www.example.com/", "https://www.ostrevale.com:8443/", "https://evilostrevale.com/",
                          "https://ostrevale.com.example.net/"}) {
    auto result = Accept(destination(url));
    ASSERT_FALSE(result) << url;
    EXPECT_TRUE(errors::Is(result.error(), ErrInvalidCatalog)) << url;
    EXPECT_EQ(result.error().Message(),
              "productcatalog: invalid catalog candidate: external destination for product \"saxel\" is not an "
              "approved Ostrevale HTTPS URL");
  }

  auto r = WithImages(1);
  Candidate wrong_image = CandidateFor(r);
  // One added byte breaks the match between the image and its digest in the catalog.
  wrong_image.Assets.begin()->second += "x";
  Candidate missing_image = CandidateFor(r);
  // The catalog still names this image, but the candidate no longer brings its bytes.
  missing_image.Assets.erase(missing_image.Assets.begin());
  Candidate wrong_pointer = CandidateFor(r);
  // The pointer now announces revision 2 while the catalog says 1.
  wrong_pointer.Pointer.Revision = 2;
  for (const Candidate& c : {wrong_image, missing_image, wrong_pointer}) {
    auto result = MakeStore().Accept(c);
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), ErrInvalidCatalog)) << result.error().Message();
  }
  // Candidates are checked completely before anything is stored, so even the parent folder of the
  // revisions is absent.
  EXPECT_FALSE(fs::exists(dir_ / "revisions"));
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

TEST_F(StoreTest, LeftoverCatalogWithOtherBytesConflicts) {
  ASSERT_TRUE(Accept(WithoutImages(1)));
  std::string state = Read(dir_ / "state.json");
  fs::create_directories(Rev(2));
  // Revision 2 was never accepted, so no recorded digest says which bytes belong to it. The file
  // is not overwritten, unlike a damaged catalog whose digest the state knows.
  Write(Rev(2) / "catalog.json", "leftover");
  auto result = Accept(WithoutImages(2));
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrRevisionConflict));
  EXPECT_EQ(Read(dir_ / "state.json"), state);
}

TEST_F(StoreTest, HeldLockFileMakesTheStoreBusy) {
  ASSERT_TRUE(Accept(WithoutImages(1)));
  std::string state = Read(dir_ / "state.json");
  // This is a separate open file description, so its lock also shuts out a store in the same
  // process.
  auto holder = platform::OpenNoFollow(dir_ / ".catalog.lock", O_RDWR);
  ASSERT_TRUE(holder);
  // The range has to be the one the store locks, byte 0 with length 1, or the two would not
  // collide.
  ASSERT_TRUE(platform::TryLockRange(holder->get(), platform::LockMode::kExclusive, 0, 1));
  auto start = clock_->Now();
  auto loaded = MakeStore().Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(errors::Is(loaded.error(), ErrStoreBusy));
  EXPECT_GE(clock_->Now() - start, processLockWait);
  // The wait may overrun the limit by part of a retry interval, since the time is checked between
  // sleeps; it must stay below 100 ms.
  EXPECT_LT(clock_->Now() - start, processLockWait + std::chrono::milliseconds(100));
  EXPECT_TRUE(errors::Is(MakeStore().Accept(CandidateFor(WithoutImages(2))).error(), ErrStoreBusy));
  EXPECT_EQ(Read(dir_ / "state.json"), state);
  EXPECT_FALSE(fs::exists(Rev(2)));

  // Once the range is free the next call succeeds, so the timeouts left no lock of their own
  // behind.
  ASSERT_TRUE(platform::UnlockRange(holder->get(), 0, 1));
  EXPECT_TRUE(MakeStore().Load());
}

TEST_F(StoreTest, ReadsBackInConsumerModeOfTheRunningProgram) {
  Json c = pct::ValidCatalog(1);
  // The accepting program is version 1.0.0, and a product that asks for 2.0.0 is still accepted
  // and stored.
  c["products"][0]["min_quorvantide_version"] = "2.0.0";
  ASSERT_TRUE(Accept(testing::Build(c, {})));
  // The stored bytes are judged again on each load: 1.9.0 sees the product marked as needing an
  // update and without actions, while 2.0.0 needs no new download to see it in full.
  auto old_program = MakeStore("1.9.0").Load();
  ASSERT_TRUE(old_program);
  EXPECT_TRUE(old_program->Catalog.Products->at(0).RequiresQuorvantideUpdate);
  EXPECT_FALSE(old_program->Catalog.Products->at(0).Actions);
  auto new_program = MakeStore("2.0.0").Load();
  ASSERT_TRUE(new_program);
  EXPECT_FALSE(new_program->Catalog.Products->at(0).RequiresQuorvantideUpdate);
}

TEST_F(StoreTest, ConcurrentAcceptancesInOneProcess) {
  std::vector<testing::Revision> revisions;
  // The list is complete before the first thread starts, because the threads keep references to
  // its elements, which growing the vector could move.
  for (int i = 1; i <= 6; ++i) revisions.push_back(WithImages(i, i));
  std::vector<std::thread> threads;
  for (const auto& r : revisions) {
    threads.emplace_back([this, &r] {
      Store store(dir_, "1.0.0", "ostrevale.com");  // a store of its own, the same folder
      (void)store.Accept(CandidateFor(r));
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  stateRecord s = State();
  // Nothing is higher than 6, so it is accepted in whatever order the threads run.
  EXPECT_EQ(s.HighestAccepted, 6u);
  EXPECT_EQ(s.Active.Revision, loaded->Catalog.Revision);
  // The mark and the state must agree, which would fail if two acceptances had mixed their writes.
  EXPECT_EQ(Read(dir_ / "high-water"), std::to_string(s.HighestAccepted));
}

}  // namespace
}  // namespace productcatalog
