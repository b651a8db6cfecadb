// The channel high-water cache on real files.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hubupdate/cache.h"
#include "hubupdate/testing/fakes.h"
#include "platform/knownfolders.h"
#include "platform/testing/knownfolders.h"

namespace hubupdate {
namespace {

using testing::ScopedPrivateFiles;
using testing::ScratchFolder;

// Exercises the high-water cache through its load, save, encode and rule functions, with files in
// a scratch folder for each test that needs them. Mark builds the records, WriteCacheFile plants
// prepared bytes and ReadCacheFile fetches the raw result, so refused saves can be shown to leave
// every byte in place. Write, flush and rename failures are produced by swapping single entries in
// the table of private file calls. The digests are the prefix and 64 repeated letters; they only
// need to differ from each other.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// The values follow the record's field order. Minimum hub version and check time are fixed, so two
// marks differ only in what the caller passes.
CachedValidator Mark(std::int64_t generation, std::string version, std::string digest = kDigestA) {
  return {generation, std::move(version), std::move(digest), "0.1.0", "2026-01-02T03:04:05Z"};
}

std::string ReadCacheFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Mode 0600 is needed because the cache refuses a file that others can read; without it these
// tests would fail on permissions instead of on content.
void WriteCacheFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

TEST(HighWaterRulesTest, NewMarkAgainstExisting) {
  struct Case {
    std::string name;
    CachedValidator old, next;
    std::optional<errors::Error> want;  // nullopt: accepted
  };
  // The rows come in pairs around each rule. For instance 7 with 1.5.0 after 6 with 1.5.0 passes
  // with the same digest but conflicts with another, while 1.5.1 may bring a new digest. The two
  // empty-field rows show that a missing old value is skipped rather than compared.
  for (const Case& c : std::vector<Case>{
           {"lower generation", Mark(6, "1.5.0"), Mark(5, "1.5.0"), ErrGenerationRegression},
           {"same generation, other version", Mark(5, "1.5.0"), Mark(5, "1.5.1"), ErrValidatorConflict},
           {"same generation, other digest", Mark(5, "1.5.0"), Mark(5, "1.5.0", kDigestB), ErrValidatorConflict},
           {"same generation, same release", Mark(5, "1.5.0"), Mark(5, "1.5.0"), std::nullopt},
           {"higher generation, lower version", Mark(6, "1.5.0"), Mark(7, "1.4.0"), ErrVersionRegression},
           {"higher generation, same version, other digest", Mark(6, "1.5.0"), Mark(7, "1.5.0", kDigestB),
            ErrValidatorConflict},
           {"higher generation, same release", Mark(6, "1.5.0"), Mark(7, "1.5.0"), std::nullopt},
           {"higher generation, higher version", Mark(6, "1.5.0"), Mark(7, "1.5.1", kDigestB), std::nullopt},
           {"empty old version never blocks", Mark(6, ""), Mark(7, "0.0.1", kDigestB), std::nullopt},
           {"empty old digest never blocks", Mark(6, "1.5.0", ""), Mark(6, "1.5.0", kDigestB), std::nullopt},
       }) {
    // The trace names the row in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = checkHighWater(c.old, c.next);
    if (!c.want) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    }
  }
  // A stored text that is not a version blocks every later versioned save
  // with the comparison's own error.
  auto got = checkHighWater(Mark(6, "one"), Mark(7, "1.5.0"));
  ASSERT_FALSE(got);
  // The generation rises from 6 to 7, so the earlier rules pass and the refusal comes from reading
  // "one" as a version, not from a regression.
  EXPECT_FALSE(errors::Is(got.error(), ErrVersionRegression));
}

TEST(CacheFileTest, ExactBytes) {
  // Listed out of order on purpose: the map sorts by bytes, so "production" must come out before
  // "saxel/production".
  std::map<std::string, CachedValidator> channels = {
      {"saxel/production", Mark(2, "2.0.0", kDigestB)},
      {"production", Mark(7, "1.4.0")},
  };
  EXPECT_EQ(encodeCachedValidatorStore(channels),
            "{\n"
            "  \"channels\": {\n"
            "    \"production\": {\n"
            "      \"generation\": 7,\n"
            "      \"latestVersion\": \"1.4.0\",\n"
            "      \"latestDigest\": \"" + kDigestA + "\",\n"
            "      \"minHubVersion\": \"0.1.0\",\n"
            "      \"checkedAt\": \"2026-01-02T03:04:05Z\"\n"
            "    },\n"
            "    \"saxel/production\": {\n"
            "      \"generation\": 2,\n"
            "      \"latestVersion\": \"2.0.0\",\n"
            "      \"latestDigest\": \"" + kDigestB + "\",\n"
            "      \"minHubVersion\": \"0.1.0\",\n"
            "      \"checkedAt\": \"2026-01-02T03:04:05Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty store keeps both braces of "channels" on one line, a separate branch of the encoder.
  EXPECT_EQ(encodeCachedValidatorStore({}), "{\n  \"channels\": {}\n}");
}

TEST(CacheFileTest, FirstSaveCreatesFolderAndFileAndReadsBack) {
  ScratchFolder dir;
  auto path = (dir / "Quorvantide" / "deeper" / "catalog-check.json").string();
  // Neither the file nor its folders exist yet; that is a successful load without a mark, not an
  // error.
  auto none = loadCachedValidatorStrict(path, "production");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(saveCachedValidator(path, "production", Mark(5, "1.0.0")));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly 0600
  // with nothing extra.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadCacheFile(path), encodeCachedValidatorStore({{"production", Mark(5, "1.0.0")}}));
  auto got = loadCachedValidatorStrict(path, "production");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, Mark(5, "1.0.0"));
  // A channel without an entry in an existing file also loads as empty.
  EXPECT_FALSE(loadCachedValidatorStrict(path, "staging")->has_value());
}

TEST(CacheFileTest, SaveKeepsOtherChannelsAndDropsUnknownKeys) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  // The staging entry has generation 0, which would fail a load of staging itself, plus one
  // unknown key inside it and one beside "channels".
  WriteCacheFile(path, R"({"channels":{"staging":{"generation":0,"latestVersion":"x","future":true}},"extra":1})");
  // The other channel's generation 0 does not disturb this one.
  EXPECT_FALSE(loadCachedValidatorStrict(path, "production")->has_value());
  ASSERT_TRUE(saveCachedValidator(path, "production", Mark(3, "1.0.0")));
  // The save rewrites the file from parsed records, so "future" and "extra" vanish, while staging
  // keeps its 0 and "x" and gets empty strings for the fields it lacked.
  EXPECT_EQ(ReadCacheFile(path), encodeCachedValidatorStore({{"production", Mark(3, "1.0.0")},
                                                        {"staging", {0, "x", "", "", ""}}}));
}

TEST(CacheFileTest, SameReleaseReplacesTheWholeEntry) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  ASSERT_TRUE(saveCachedValidator(path, "production", Mark(5, "1.0.0")));
  CachedValidator again = Mark(5, "1.0.0");
  // Generation, version and digest stay equal, so checkHighWater accepts the mark; the two fields
  // changed here are not part of its comparison.
  again.minHubVersion = "0.2.0";
  again.checkedAt = "2026-02-02T00:00:00Z";
  ASSERT_TRUE(saveCachedValidator(path, "production", again));
  EXPECT_EQ(**loadCachedValidatorStrict(path, "production"), again);
}

TEST(CacheFileTest, RefusedSavesLeaveTheFileAsItWas) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  ASSERT_TRUE(saveCachedValidator(path, "production", Mark(6, "1.5.0")));
  // Compared byte for byte after each refusal, which would also reveal a rewrite with the same
  // meaning but other bytes.
  std::string before = ReadCacheFile(path);
  struct Case {
    std::string name;
    CachedValidator mark;
    std::optional<errors::Error> want;
  };
  // One row for each kind of refusal, to show that a save passes on the error of checkHighWater
  // and writes nothing.
  for (const Case& c : std::vector<Case>{
           {"generation regression", Mark(5, "1.5.0"), ErrGenerationRegression},
           {"conflict", Mark(6, "1.5.1"), ErrValidatorConflict},
           {"version regression", Mark(7, "1.4.0"), ErrVersionRegression},
       }) {
    SCOPED_TRACE(c.name);
    auto got = saveCachedValidator(path, "production", c.mark);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want));
    EXPECT_EQ(ReadCacheFile(path), before);
  }
  // These three are turned away by the argument checks, before the lock is taken or the file is
  // read.
  EXPECT_EQ(saveCachedValidator(path, "", Mark(7, "1.6.0")).error().Message(),
            "hubupdate: invalid channel validator");
  EXPECT_EQ(saveCachedValidator(path, "production", Mark(0, "1.6.0")).error().Message(),
            "hubupdate: invalid channel validator");
  EXPECT_EQ(saveCachedValidator("", "production", Mark(7, "1.6.0")).error().Message(),
            "hubupdate: cache path is empty");
  EXPECT_EQ(ReadCacheFile(path), before);
}

TEST(CacheFileTest, MalformedFiles) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  // Valid on its own, so in the second-value row only the trailing {} can be the reason for the
  // refusal.
  const std::string good = encodeCachedValidatorStore({{"production", Mark(6, "1.5.0")}});
  struct Case {
    std::string name;
    std::string bytes;
    std::string load_error;
  };
  // Shared by the rows whose bytes cannot be read as a store. It also serves below as the marker
  // for rows in which a save has to fail as well.
  const std::string malformed = "hubupdate: validator cache is malformed";
  for (const Case& c : std::vector<Case>{
           {"repeated key", R"({"channels":{},"channels":{}})", malformed},
           {"repeated key in an entry", R"({"channels":{"production":{"generation":1,"generation":2}}})",
            malformed},
           {"second value", good + "{}", malformed},
           {"no channels", R"({"other":{}})", malformed},
           {"null channels", R"({"channels":null})", malformed},
           {"channels not an object", R"({"channels":[]})", malformed},
           {"not JSON", "garbage", malformed},
           {"empty file", "", malformed},
           {"deep nesting", std::string(200000, '['), malformed},
           {"generation 0", R"({"channels":{"production":{"generation":0}}})",
            "hubupdate: validator cache has an invalid generation"},
           {"negative generation", R"({"channels":{"production":{"generation":-1}}})",
            "hubupdate: validator cache has an invalid generation"},
       }) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so nothing carries over from the save of the row before.
    WriteCacheFile(path, c.bytes);
    auto loaded = loadCachedValidatorStrict(path, "production");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), c.load_error);
    auto saved = saveCachedValidator(path, "production", Mark(9, "9.0.0"));
    // The generation rows do parse as a store, and a save does not apply the load's generation
    // check to the old entry: 9 is above 0 and the old version is empty, so the mark is not
    // refused there. Only the malformed rows must fail and keep their bytes.
    if (c.load_error == malformed) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message(), "hubupdate: existing validator cache is malformed");
      EXPECT_EQ(ReadCacheFile(path), c.bytes);
    }
  }
}

TEST(CacheFileTest, NotPrivateIsRefusedOnLoadAndSave) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  ASSERT_TRUE(saveCachedValidator(path, "production", Mark(6, "1.5.0")));
  ::chmod(path.c_str(), 0644);
  std::string before = ReadCacheFile(path);
  const std::string not_private = "hubupdate: validator cache is not a private owned regular file";
  // The content is still a valid store; the changed mode alone causes the refusal, for the save as
  // well as for the load.
  EXPECT_EQ(loadCachedValidatorStrict(path, "production").error().Message(), not_private);
  EXPECT_EQ(saveCachedValidator(path, "production", Mark(7, "1.6.0")).error().Message(), not_private);
  EXPECT_EQ(ReadCacheFile(path), before);

  // A link at the cache path is refused, and its target is never written.
  auto target = dir / "elsewhere.json";
  // The target is private and holds a valid store, so the link itself is the only thing left to
  // refuse.
  WriteCacheFile(target, before);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(saveCachedValidator(path, "production", Mark(7, "1.6.0")).error().Message(), not_private);
  EXPECT_EQ(ReadCacheFile(target), before);
}

TEST(CacheFileTest, EmptyPathFailsClosedOnLoad) {
  auto got = loadCachedValidatorStrict("", "production");
  // The empty path must be an error and not an empty result, which a caller would take for a first
  // run without any mark.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: cache path is empty");
}

TEST(CacheFileTest, FailedWriteOrFlushRemovesTheTemporaryFile) {
  for (std::string step : {"write", "flush"}) {
    SCOPED_TRACE(step);
    ScratchFolder dir;
    auto path = (dir / "catalog-check.json").string();
    // Saved with the real calls, before the failing table is installed, so there is an earlier
    // file that has to survive.
    ASSERT_TRUE(saveCachedValidator(path, "production", Mark(6, "1.5.0")));
    std::string before = ReadCacheFile(path);
    // A copy of the real table, so everything except the one replaced step still works on the
    // disk.
    platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
    auto fail = errors::New("disk full");
    if (step == "write") {
      table.write = [&](int, std::string_view) -> errors::Result<void> { return fail; };
    } else {
      table.sync = [&](int) -> errors::Result<void> { return fail; };
    }
    ScopedPrivateFiles scoped(table);
    auto got = saveCachedValidator(path, "production", Mark(7, "1.6.0"));
    ASSERT_FALSE(got);
    // Is rather than equality, so the cause may be wrapped on its way up.
    EXPECT_TRUE(errors::Is(got.error(), fail));
    EXPECT_EQ(ReadCacheFile(path), before);
    // Listing the folder shows both halves at once: the old cache is still there and no temporary
    // file is left beside it.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"catalog-check.json"});
  }
}

TEST(CacheFileTest, FailedRenameLeavesTheTemporaryFile) {
  ScratchFolder dir;
  auto path = (dir / "catalog-check.json").string();
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  auto fail = errors::New("rename refused");
  // The temporary file is complete by the time of the rename. Unlike a failed write or flush, a
  // failure here leaves it in the folder.
  table.replace = [&](int, std::string_view, std::string_view) -> errors::Result<void> { return fail; };
  ScopedPrivateFiles scoped(table);
  auto got = saveCachedValidator(path, "production", Mark(7, "1.6.0"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fail);
  int temps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The comparison yields a bool that adds 0 or 1, so temps counts the names with the temporary
    // prefix.
    temps += e.path().filename().string().starts_with(".catalog-check-");
  }
  EXPECT_EQ(temps, 1);
  // No save came before this one, so the cache path must not exist at all: the data was not put
  // there by some other way.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DefaultCatalogCheckPathTest, OverrideThenRoamingFolder) {
  const char* saved = std::getenv("QUORVANTIDE_CATALOG_CHECK_PATH");
  // Copied into a string at once, because the setenv calls below may invalidate the pointer from
  // getenv.
  std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QUORVANTIDE_CATALOG_CHECK_PATH", "relative/check.json", 1);
  // The override is returned as given: a relative path is not resolved, and no folder is looked
  // up.
  EXPECT_EQ(*DefaultCatalogCheckPath(), "relative/check.json");

  ::setenv("QUORVANTIDE_CATALOG_CHECK_PATH", "", 1);
  platform::testing::ScopedKnownFolders folders([](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
    return std::filesystem::path("/home/u/.config");
  });
  EXPECT_EQ(*DefaultCatalogCheckPath(), "/home/u/.config/Quorvantide/catalog-check.json");

  // With the override still empty, the failing lookup is reached; its cause must stay recognisable
  // behind the added prefix.
  platform::SetKnownFolders([](platform::KnownFolder) -> errors::Result<std::filesystem::path> {
    return platform::ErrFolderUnavailable;
  });
  auto got = DefaultCatalogCheckPath();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("hubupdate: resolve user config dir: "));
  EXPECT_TRUE(errors::Is(got.error(), platform::ErrFolderUnavailable));

  // The environment belongs to the whole process, so later tests must find the variable as it was,
  // including the case of not being set.
  if (saved_value) {
    ::setenv("QUORVANTIDE_CATALOG_CHECK_PATH", saved_value->c_str(), 1);
  } else {
    ::unsetenv("QUORVANTIDE_CATALOG_CHECK_PATH");
  }
}

}  // namespace
}  // namespace hubupdate
