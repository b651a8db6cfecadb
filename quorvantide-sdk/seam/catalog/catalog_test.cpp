/*
 * Tests loading, resolving and digest checking of the distribution catalog. FeedJSON builds one
 * valid feed, and most load tests change a fresh copy of it, as a value or as raw text, before
 * handing the text to catalog::Load. The FeedCases table serves two tests: one compares Load's
 * answer with the expected one, the other compares the schema verdict with Python's jsonschema.
 * The resolve tests query a loaded or a hand-built catalog, and the digest test hashes a temporary
 * file that its fixture creates and removes.
 */
#include "seam/catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "seam/crypto/sha256.h"
#include "seam/jsonschema/jsonschema.h"

namespace crypto = seam::crypto;

namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Well formed for the schema: the prefix and 64 lower-case hex digits. The same text with
// upper-case digits is refused in FeedCases.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Releases differ only in version, os and arch, so two calls with the same three arguments give a
// duplicate release. ReleaseJSON("1.1.0") repeats the first entry of FeedJSON, which is how the
// duplicate case is made.
ordered_json ReleaseJSON(std::string version, std::string os = "windows", std::string arch = "amd64") {
  return {{"version", version},
          {"os", os},
          {"arch", arch},
          {"url", "https://releases.example/objects/" + std::string(64, 'a')},
          {"sha256", kDigest},
          {"signature", std::string(128, 'b')}};
}

// Version 1.2.0 stands twice, for windows/amd64 and darwin/arm64, because a release is identified
// by version, os and arch together. Many cases edit versions[0], which is 1.1.0, so that "latest"
// still finds its 1.2.0 releases and only the edited field decides the outcome.
ordered_json FeedJSON() {
  return {{"catalog_version", "1.0"},
          {"apps",
           {{{"app", "zevko"},
             {"display_name", "Zevko"},
             {"latest", "1.2.0"},
             {"versions", {ReleaseJSON("1.1.0"), ReleaseJSON("1.2.0"), ReleaseJSON("1.2.0", "darwin", "arm64")}}}}}};
}

TEST(SchemaTest, EmbeddedBytesAreTheSchemaFile) {
  // Binary mode keeps line endings untranslated, as the comparison is byte for byte.
  std::ifstream in(QV_CATALOG_SCHEMA_PATH, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(catalog::SchemaBytes(), file);
  // Pins the length as well, so an edit of the schema file has to change this number too.
  EXPECT_EQ(catalog::SchemaBytes().size(), 1668u);
  auto schema = nlohmann::json::parse(catalog::SchemaBytes());
  EXPECT_EQ(schema["title"], "Quorvantide Distribution Catalog v1");
}

TEST(LoadTest, DecodesEveryFieldInOrder) {
  auto feed = catalog::Load(FeedJSON().dump());
  ASSERT_TRUE(feed) << feed.error().Message();
  EXPECT_EQ(feed->CatalogVersion, "1.0");
  ASSERT_EQ(feed->Apps.size(), 1u);
  const catalog::App& app = feed->Apps[0];
  EXPECT_EQ(app.AppID, "zevko");
  EXPECT_EQ(app.DisplayName, "Zevko");
  EXPECT_EQ(app.Latest, "1.2.0");
  ASSERT_EQ(app.Versions.size(), 3u);
  // The expected release is filled by position, so this also depends on the member order of
  // Release. Index 2 is the darwin entry, which shows that the feed's order is kept.
  EXPECT_EQ(app.Versions[2], (catalog::Release{"1.2.0", "darwin", "arm64",
                                               "https://releases.example/objects/" + std::string(64, 'a'),
                                               kDigest, std::string(128, 'b')}));
}

struct FeedCase {
  std::string name;
  // Changes the valid feed in place; each case gets its own copy.
  std::function<void(ordered_json&)> edit;
  // Empty: loads. "schema": refused by the schema. Otherwise the exact
  // message of a rule beyond the schema.
  std::string want;
};

// Both users call this anew and rely on the order of the rows: the Python test names its fixtures
// by row index. A new row is picked up by both tests.
std::vector<FeedCase> FeedCases() {
  return {
      {"valid feed", [](ordered_json&) {}, ""},
      {"empty apps list", [](ordered_json& f) { f["apps"] = ordered_json::array(); }, ""},
      {"latest only on another platform",
       [](ordered_json& f) { f["apps"][0]["versions"] = {ReleaseJSON("1.2.0", "linux", "arm64")}; }, ""},
      {"same triple in two apps",
       [](ordered_json& f) {
         // Copied before the id is changed, so both apps list 1.1.0/windows/amd64. Releases have
         // to be unique within one app, not across apps.
         ordered_json other = f["apps"][0];
         other["app"] = "saxel";
         f["apps"].push_back(other);
       },
       ""},
      {"pre-release version", [](ordered_json& f) { f["apps"][0]["versions"][0]["version"] = "1.1.0-rc.1"; }, ""},
      {"url is not checked as a URI", [](ordered_json& f) { f["apps"][0]["versions"][0]["url"] = "not a uri"; },
       ""},
      {"extra key at top", [](ordered_json& f) { f["extra"] = 1; }, "schema"},
      {"extra key in app", [](ordered_json& f) { f["apps"][0]["extra"] = "x"; }, "schema"},
      {"extra key in release", [](ordered_json& f) { f["apps"][0]["versions"][0]["size"] = 3; }, "schema"},
      {"os outside the three names", [](ordered_json& f) { f["apps"][0]["versions"][0]["os"] = "freebsd"; },
       "schema"},
      {"arch outside the two names", [](ordered_json& f) { f["apps"][0]["versions"][0]["arch"] = "x86"; },
       "schema"},
      {"app without releases", [](ordered_json& f) { f["apps"][0]["versions"] = ordered_json::array(); },
       "schema"},
      {"missing display name", [](ordered_json& f) { f["apps"][0].erase("display_name"); }, "schema"},
      {"empty display name", [](ordered_json& f) { f["apps"][0]["display_name"] = ""; }, "schema"},
      {"upper-case app id", [](ordered_json& f) { f["apps"][0]["app"] = "Zevko"; }, "schema"},
      {"catalog version with three parts", [](ordered_json& f) { f["catalog_version"] = "1.0.0"; }, "schema"},
      {"build metadata in version",
       [](ordered_json& f) { f["apps"][0]["versions"][0]["version"] = "1.1.0+build"; }, "schema"},
      {"upper-case digest",
       [](ordered_json& f) { f["apps"][0]["versions"][0]["sha256"] = "sha256:" + std::string(64, 'A'); }, "schema"},
      {"empty signature", [](ordered_json& f) { f["apps"][0]["versions"][0]["signature"] = ""; }, "schema"},
      {"number for a text", [](ordered_json& f) { f["apps"][0]["latest"] = 1; }, "schema"},
      {"duplicate app",
       [](ordered_json& f) { f["apps"].push_back(f["apps"][0]); }, "catalog: duplicate app \"zevko\""},
      {"duplicate release in one app",
       [](ordered_json& f) { f["apps"][0]["versions"].push_back(ReleaseJSON("1.1.0")); },
       "catalog: app \"zevko\" has duplicate release 1.1.0/windows/amd64"},
      {"latest names no release", [](ordered_json& f) { f["apps"][0]["latest"] = "9.9.9"; },
       "catalog: app \"zevko\" latest \"9.9.9\" has no matching release"},
  };
}

TEST(LoadTest, SchemaAndRules) {
  for (const FeedCase& c : FeedCases()) {
    SCOPED_TRACE(c.name);
    // Built again for each row, so that no edit leaks into the next case.
    ordered_json feed = FeedJSON();
    c.edit(feed);
    auto got = catalog::Load(feed.dump());
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // loaded feed.
      EXPECT_TRUE(got) << got.error().Message();
    } else if (c.want == "schema") {
      ASSERT_FALSE(got);
      // Checked by sentinel rather than by text, which tells a schema refusal from a refusal by a
      // later rule.
      EXPECT_TRUE(errors::Is(got.error(), jsonschema::ErrInvalid)) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Python's jsonschema (draft 2020-12) must agree with the embedded schema
// on every fixture above: the schema says what it means.
TEST(LoadTest, SchemaVerdictsAgreeWithPythonJSONSchema) {
  // A non-zero status means that python3 or its module is absent; the test is then skipped, not
  // failed.
  if (std::system("python3 -c 'import jsonschema' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 jsonschema";
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("catalog-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ordered_json expected = ordered_json::object();
  int i = 0;
  for (const FeedCase& c : FeedCases()) {
    ordered_json feed = FeedJSON();
    c.edit(feed);
    std::string name = std::to_string(i++) + ".json";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Python opens it.
    std::ofstream(dir / name) << feed.dump();
    auto got = catalog::Load(feed.dump());
    // A refusal by a rule beyond the schema still counts as valid here. "duplicate app" gives true
    // although Load fails, while "extra key at top" gives false.
    bool schema_valid = got || !errors::Is(got.error(), jsonschema::ErrInvalid);
    expected[name] = schema_valid;
  }
  std::ofstream(dir / "expected.json") << expected.dump();
  // Takes the schema path and the directory as arguments, prints the fixtures whose verdict
  // differs and exits with 1 if there are some. A printed "3.json" is row 3 of FeedCases counted
  // from zero, "same triple in two apps".
  std::string script =
      "import json, os, sys, jsonschema\n"
      "d = sys.argv[2]\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "v = jsonschema.Draft202012Validator(schema)\n"
      "want = json.load(open(os.path.join(d, 'expected.json')))\n"
      "bad = [n for n, w in want.items() if v.is_valid(json.load(open(os.path.join(d, n)))) != w]\n"
      "if bad: print('disagree:', ' '.join(bad))\n"
      "sys.exit(1 if bad else 0)\n";
  std::ofstream(dir / "oracle.py") << script;
  // The schema path is joined by literal concatenation, so the macro must expand to a string
  // literal. The quotes keep a path with spaces one argument.
  std::string cmd = "python3 '" + (dir / "oracle.py").string() + "' '" QV_CATALOG_SCHEMA_PATH "' '" +
                    dir.string() + "'";
  // An expectation rather than an assertion, so the directory is removed after a disagreement too.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "fixtures listed above disagree";
  std::filesystem::remove_all(dir);
}

TEST(LoadTest, RepeatedKeyKeepsItsLastValueForValidationAndDecoding) {
  // The first "os" is not allowed by the schema; the last one counts.
  std::string feed = FeedJSON().dump();
  std::string needle = R"("os":"windows")";
  // Done on the text because a JSON object value cannot hold one key twice. The needle relies on
  // the compact output of dump, and find returns its first match, which belongs to versions[0].
  feed.replace(feed.find(needle), needle.size(), R"("os":"plan9","os":"windows")");
  auto got = catalog::Load(feed);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Apps[0].Versions[0].OS, "windows");

  // And the other way round: a valid first value does not hide an invalid last one.
  feed = FeedJSON().dump();
  feed.replace(feed.find(needle), needle.size(), R"("os":"windows","os":"plan9")");
  got = catalog::Load(feed);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), jsonschema::ErrInvalid));
}

TEST(LoadTest, TextThatIsNotOneJSONValue) {
  // In turn: a cut-off object, a second value, stray text, and 100000 nested arrays, which must
  // end in an error and not exhaust the stack.
  for (std::string text : {std::string("{"), FeedJSON().dump() + " {}", FeedJSON().dump() + " x",
                           std::string(100000, '[') + std::string(100000, ']')}) {
    auto got = catalog::Load(text);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("parse catalog json: "));
  }
  // White space after the value is no second value.
  EXPECT_TRUE(catalog::Load(FeedJSON().dump() + " \r\n\t"));
}

TEST(ResolveTest, FindsLatestOrTheAskedVersionForThePlatform) {
  auto feed = catalog::Load(FeedJSON().dump());
  ASSERT_TRUE(feed);
  struct Case {
    std::string app, os, arch, version;
    // Empty when no release may be found.
    std::optional<std::string> want;
  };
  // An empty version asks for the app's latest. Version 1.1.0 exists for windows/amd64 only, so
  // darwin/arm64 finds nothing, and "Zevko" fails because ids are compared with regard to case.
  for (const Case& c : std::vector<Case>{
           {"zevko", "windows", "amd64", "", "1.2.0"},
           {"zevko", "windows", "amd64", "1.1.0", "1.1.0"},
           {"zevko", "darwin", "arm64", "", "1.2.0"},
           {"zevko", "darwin", "arm64", "1.1.0", std::nullopt},
           {"zevko", "linux", "amd64", "", std::nullopt},
           {"Zevko", "windows", "amd64", "", std::nullopt},
           {"saxel", "windows", "amd64", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.app + " " + c.os + "/" + c.arch + " " + c.version);
    auto got = feed->Resolve(c.app, c.os, c.arch, c.version);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Version, *c.want);
      EXPECT_EQ(got->OS, c.os);
    }
  }
}

TEST(ResolveTest, LaterAppWithTheSameIdIsSearched) {
  // Only a hand-built catalog can hold one id twice.
  catalog::DistributionCatalog feed;
  // This entry matches the id but has no windows release. The search has to go on to the second
  // entry and use that one's own latest, 1.0.0, which leads to "u2".
  feed.Apps.push_back({"zevko", "Zevko", "2.0.0", {{"2.0.0", "darwin", "arm64", "u1", kDigest, "s"}}});
  feed.Apps.push_back({"zevko", "Zevko", "1.0.0", {{"1.0.0", "windows", "amd64", "u2", kDigest, "s"}}});
  auto got = feed.Resolve("zevko", "windows", "amd64", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->URL, "u2");
}

class BundleDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("bundle-" + std::to_string(::getpid()) + ".msi");
    // Written and closed here, so the test hashes complete content. The bytes must equal the text
    // hashed in the test below.
    std::ofstream(path_, std::ios::binary) << "package bytes";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(BundleDigestTest, MatchesOnlyTheExactLowerCaseDigest) {
  std::string digest = crypto::DigestText(crypto::SHA256Of("package bytes"));
  catalog::Release release;
  release.SHA256 = digest;
  EXPECT_TRUE(release.VerifyBundleDigest(path_));

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The loop
  // also raises the prefix, so the next line puts the lower-case one back and drops the first 7
  // characters.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  release.SHA256 = "sha256:" + upper.substr(7);
  auto got = release.VerifyBundleDigest(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bundle digest mismatch: got " + digest.substr(7) + " want " + upper.substr(7));

  // Without its prefix the digest is malformed and is refused before the package is read.
  release.SHA256 = digest.substr(7);
  got = release.VerifyBundleDigest(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "malformed digest \"" + digest.substr(7) + "\"");

  release.SHA256 = digest;
  // The digest is the right one again, so the absent package alone causes the failure.
  EXPECT_FALSE(release.VerifyBundleDigest(path_.string() + ".missing"));
}

}  // namespace
