// The catalog checker against a real HTTPS release server on 127.0.0.1.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hubupdate/cache.h"
#include "hubupdate/formats.h"
#include "hubupdate/hubupdate.h"
#include "hubupdate/testing/release_fixture.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"

namespace hubupdate {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the catalog checker against a local release server and pins its answers, exact error
// messages, requests and stored mark. Most tests publish a signed release through the shared
// fixture, sometimes edit or fault it, then call a checker and compare the cache file before and
// after. A table covers the failure classes one by one, and separate tests cover sequences of
// publications, limits and timeouts. Later fixtures verify downloaded package bytes and files, and
// build checkers from app descriptors. Publishing comes before faults on objects, because their
// keys are known only then.
class CheckerTest : public testing::ReleaseFixture {};

TEST_F(CheckerTest, CheckAnswersAndCommitsTheMark) {
  auto published = Publish(Pub(4, "1.2.0"));
  auto got = Checker().Check(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  const auto* pkg = published.Find("zevko", "1.2.0");
  EXPECT_EQ(*got, (LatestRelease{4, "1.2.0", pkg->object.sha256, "0.1.0", false}));
  // The exact order matters: pointer, feed, manifest. The package itself is not downloaded by a
  // check.
  EXPECT_EQ(server_->Requests(),
            (std::vector<std::string>{"channels/production.json", published.feed.key, pkg->manifest.key}));
  // Compares the whole file byte for byte, time of the check included, so the fixture's clock has
  // to stand still.
  EXPECT_EQ(CacheBytes(), encodeCachedValidatorStore({{"production", {4, "1.2.0", pkg->object.sha256, "0.1.0",
                                                                      "2026-01-02T03:04:05Z"}}}));
}

TEST_F(CheckerTest, ResolveGivesTheFullReleaseAndCommitsNothing) {
  auto published = Publish(Pub(4, "1.2.0"));
  auto got = Checker().ResolveLatestPackage(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  const auto* pkg = published.Find("zevko", "1.2.0");
  EXPECT_EQ(got->Generation, 4);
  // The URL is the server's base plus the object key, the same form the resolution demands when it
  // compares feed and manifest.
  EXPECT_EQ(got->URL, server_->BaseURL() + "/" + pkg->object.key);
  EXPECT_EQ(got->Digest, pkg->object.sha256);
  EXPECT_EQ(got->Signature, pkg->signature_hex);
  EXPECT_EQ(got->Kind, "msi");
  // Signer is the public key that verified the pointer, and the package signature is then checked
  // against that same key.
  EXPECT_EQ(got->Signer, key_.public_key);
  EXPECT_TRUE(got->VerifyArtifactBytes(pkg->release.package));
  // Neither resolving nor previewing leaves a mark; the file appears with the explicit commit
  // below.
  EXPECT_EQ(CacheBytes(), "<none>");
  EXPECT_TRUE(Checker().PreviewLatestPackage(ctx_));
  EXPECT_EQ(CacheBytes(), "<none>");
  ASSERT_TRUE(Checker().CommitResolvedRelease(*got));
  EXPECT_NE(CacheBytes(), "<none>");
}

// Gives the table's setup functions the fixture's members.
class CheckerTableTest : public testing::ReleaseFixture {
 public:
  // The fixture's members are protected, so the setup lambdas, which are not members, reach them
  // through these forwarding methods.
  void fault(std::string path, releaseserver::Fault f) { server_->SetFault(std::move(path), std::move(f)); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& cache_path() const { return cache_path_; }
  void set_cache_path(std::string path) { cache_path_ = std::move(path); }
  const releaseserver::SigningKey& stranger() const { return stranger_; }
  // Stores a mark under the channel that the default publication uses, so the next call meets it.
  void save(const CachedValidator& mark) { ASSERT_TRUE(saveCachedValidator(cache_path_, "production", mark)); }
  // Runs once the release is published. Faults on the feed need it, since object keys and pointer
  // bytes do not exist during setup.
  std::function<void(const releaseserver::Published&)> after_publish;
  // gtest declares TestBody pure virtual. The empty override lets the table loop create this class
  // as an ordinary object.
  void TestBody() override {}
};

// One row per kind of failure: which class the chain holds.
struct FailureCase {
  std::string name;
  // Runs before publishing and may edit the publication, set a fault, store a mark or move the
  // cache path.
  std::function<void(CheckerTableTest&, releaseserver::Publication&)> setup;
  // Changes the finished checker, for floors or another platform; null leaves it as the fixture
  // built it.
  std::function<void(CatalogChecker&)> configure = nullptr;
  // The entry point matters: package kind and signature form are not looked at by Check, and the
  // hub refusal belongs to ResolveLatestPackage.
  enum class Call { kCheck, kPreview, kResolve } call = Call::kCheck;
  errors::Error want = ErrCatalogTampered;
  // Left empty where the text includes details such as a path or a parser's words; the class is
  // still checked then.
  std::string message = "";  // the whole message when set
};

// Builds the full text of a class followed by its detail, so that the rows compare whole messages
// and not fragments.
std::string Tampered(std::string detail) { return ErrCatalogTampered.Message() + ": " + detail; }
std::string Unreachable(std::string detail) { return ErrCatalogUnreachable.Message() + ": " + detail; }

// Each row spoils one thing in a publication that would otherwise be accepted, so the refusal can
// have one cause. The rows up to the mark that cannot be persisted are unreachable failures; the
// rest are tampered, except the last, which is the hub refusal.
std::vector<FailureCase> FailureCases() {
  using C = FailureCase::Call;
  const std::string hex(64, 'c');
  return {
      {"pointer missing", [](auto& t, auto&) { t.fault("channels/production.json", releaseserver::Fault::Status(404)); },
       nullptr, C::kCheck, ErrCatalogUnreachable,
       Unreachable("hubupdate: catalog returned status 404")},
      {"pointer not JSON", [](auto& t, auto&) { t.fault("channels/production.json", releaseserver::Fault::Body("<html>")); },
       nullptr, C::kCheck, ErrCatalogUnreachable},
      {"pointer with a repeated key",
       [](auto& t, auto&) {
         // Capturing t by reference holds because the callback is stored in t itself and called
         // while t is alive.
         t.after_publish = [&t](auto& p) {
           // Dropping the first character removes the opening brace, and the new prefix supplies
           // it again with an extra "channel". The result is valid JSON apart from the repeated
           // key.
           t.fault(p.pointer_path, releaseserver::Fault::Body(R"({"channel":"x",)" + p.pointer_bytes.substr(1)));
         };
       },
       nullptr, C::kCheck, ErrCatalogUnreachable,
       Unreachable("hubupdate: malformed pointer envelope: hubupdate: duplicate JSON key \"channel\"")},
      {"feed object missing", [](auto& t, auto&) { t.after_publish = [&t](auto& p) { t.fault(p.feed.key, releaseserver::Fault::Status(404)); }; },
       nullptr, C::kCheck, ErrCatalogUnreachable, Unreachable("object fetch failed")},
      {"invalid feed reference",
       [hex](auto&, auto& pub) {
         // Upper-case digits make the reference itself invalid. That is no digest mismatch, so the
         // failure is classed as unreachable.
         pub.edit_payload = [hex](ordered_json& p) { p["feed"]["key"] = "objects/" + std::string(64, 'C'); };
       },
       nullptr, C::kCheck, ErrCatalogUnreachable, Unreachable("object fetch failed")},
      {"no release for the platform",
       [](auto&, auto& pub) { pub.releases[0].os = "darwin"; }, nullptr, C::kCheck, ErrCatalogUnreachable,
       Unreachable("no zevko release for platform")},
      {"mark cannot be persisted",
       [](auto& t, auto&) {
         // A regular file stands where a directory is needed, so the cache file cannot be created.
         // The expected message is the commit's, which shows that the resolution got through with
         // no mark.
         std::ofstream(t.dir() / "file") << "x";
         t.set_cache_path((t.dir() / "file" / "catalog-check.json").string());
       },
       nullptr, C::kCheck, ErrCatalogUnreachable, Unreachable("persist channel high-water mark")},
      {"unknown key id", [](auto& t, auto& pub) { pub.signer = t.stranger(); }, nullptr, C::kCheck, ErrCatalogTampered,
       Tampered(ErrEnvelopeKeyIDUnknown.Message())},
      {"generation below the floor", [](auto&, auto& pub) { pub.generation = 1; },
       [](CatalogChecker& c) { c.SetMinimumRelease(2, "0.12.0"); }, C::kCheck, ErrCatalogTampered,
       Tampered("channel generation is below the compiled installer floor")},
      {"version below the minimum", [](auto&, auto& pub) { pub.releases[0].version = "0.11.9"; },
       [](CatalogChecker& c) { c.SetMinimumRelease(2, "0.12.0"); }, C::kCheck, ErrCatalogTampered,
       Tampered("Zevko version is below the compiled installer floor")},
      {"feed bytes not its digest",
       [](auto& t, auto&) { t.after_publish = [&t](auto& p) { t.fault(p.feed.key, releaseserver::Fault::Body(p.feed_bytes + " ")); }; },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered("object digest mismatch")},
      {"feed invalid", [](auto&, auto& pub) { pub.edit_feed = [](ordered_json& f) { f["extra"] = true; }; }, nullptr,
       C::kCheck, ErrCatalogTampered, Tampered("invalid feed")},
      {"manifest missing",
       [](auto&, auto& pub) { pub.edit_payload = [](ordered_json& p) { p["manifests"] = ordered_json::array(); }; },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered("no matching release manifest")},
      {"manifest ambiguous",
       [](auto&, auto& pub) {
         pub.edit_payload = [](ordered_json& p) {
           // The copy with an empty app matches too, which makes two matches for one release; the
           // checker must not pick either.
           ordered_json twin = p["manifests"][0];
           twin["app"] = "";
           p["manifests"].push_back(twin);
         };
       },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered("no matching release manifest")},
      {"manifest invalid",
       [](auto&, auto& pub) { pub.edit_manifest = [](auto&, ordered_json& m) { m["publishedAt"] = "yesterday"; }; },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered("invalid release manifest")},
      {"manifest disagrees",
       [](auto&, auto& pub) { pub.edit_manifest = [](auto&, ordered_json& m) { m["artifacts"][0]["role"] = "docs"; }; },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered("release manifest disagrees with feed")},
      {"manifest of another app",
       [](auto&, auto& pub) { pub.edit_manifest = [](auto&, ordered_json& m) { m["app"] = "saxel"; }; },
       nullptr, C::kPreview, ErrCatalogTampered, Tampered("release manifest disagrees with feed")},
      {"mark file not private",
       [](auto& t, auto&) {
         // Generation 1 and version 1.0.0 lie below the published 5 and 1.2.0, so the mark would
         // pass by its content and the file mode alone causes the refusal.
         t.save({1, "1.0.0", "", "", ""});
         ::chmod(t.cache_path().c_str(), 0644);
       },
       nullptr, C::kCheck, ErrCatalogTampered, ""},
      {"mark file malformed",
       [](auto& t, auto&) {
         // The repeated "channels" key makes the store malformed although both values are empty
         // objects. The mode is set to 0600 so that the permission check is not what fails.
         std::ofstream(t.cache_path()) << R"({"channels":{},"channels":{}})";
         ::chmod(t.cache_path().c_str(), 0600);
       },
       nullptr, C::kCheck, ErrCatalogTampered, ""},
      {"no cache path fails closed", [](auto& t, auto&) { t.set_cache_path(""); }, nullptr, C::kPreview,
       ErrCatalogTampered,
       Tampered("invalid channel high-water state at \"\": hubupdate: cache path is empty")},
      {"generation regression", [](auto& t, auto&) { t.save({9, "1.2.0", "", "", ""}); }, nullptr, C::kCheck,
       ErrCatalogTampered, Tampered(ErrGenerationRegression.Message())},
      {"version regression", [](auto& t, auto&) { t.save({1, "1.3.0", "", "", ""}); }, nullptr, C::kCheck,
       ErrCatalogTampered, Tampered(ErrVersionRegression.Message())},
      {"changed release at the same generation", [](auto& t, auto&) { t.save({5, "1.1.0", "", "", ""}); },
       nullptr, C::kCheck, ErrCatalogTampered, Tampered(ErrValidatorConflict.Message())},
      {"package kind not native", [](auto&, auto& pub) { pub.releases[0].kind = "pkg"; }, nullptr, C::kPreview,
       ErrCatalogTampered, Tampered("latest Zevko artifact kind \"pkg\" is not msi")},
      {"package without kind", [](auto&, auto& pub) { pub.releases[0].kind = ""; }, nullptr, C::kResolve,
       ErrCatalogTampered, Tampered("latest Zevko artifact kind \"\" is not msi")},
      {"signature of 126 digits",
       [](auto&, auto& pub) {
         pub.edit_feed = [](ordered_json& f) {
           // 126 digits still decode, to 63 bytes, so this reaches the length test and not the
           // hexadecimal one.
           std::string s = f["apps"][0]["versions"][0]["signature"];
           f["apps"][0]["versions"][0]["signature"] = s.substr(0, 126);
         };
       },
       nullptr, C::kPreview, ErrCatalogTampered, Tampered("malformed artifact signature")},
      {"platform without a native installer", [](auto&, auto& pub) { pub.releases[0].os = "linux"; },
       [](CatalogChecker& c) { c.SetPlatform("linux", "amd64"); }, C::kPreview, ErrCatalogTampered,
       Tampered("unsupported Zevko installer platform \"linux\"")},
      {"release needs a newer hub", [](auto&, auto& pub) { pub.releases[0].min_hub_version = "1.0.0"; }, nullptr,
       C::kResolve, ErrHubTooOld, ErrHubTooOld.Message() + ": Zevko 1.2.0 requires Quorvantide 1.0.0"},
  };
}

// Runs one row from publication to verdict. The fixed order is setup, publish, after_publish,
// checker, configure, call.
void RunFailure(CheckerTableTest& t, const FailureCase& c) {
    // Generation 5 and version 1.2.0 are the baseline for the stored marks in the rows: a mark at
    // 9 is ahead by generation, 1.3.0 at generation 1 is ahead by version, and 1.1.0 at 5 is a
    // conflict.
    releaseserver::Publication pub = t.Pub(5, "1.2.0");
    c.setup(t, pub);
    auto published = t.Publish(pub);
    if (t.after_publish) t.after_publish(published);
    // Built after setup, because a row may have changed the cache path that the checker receives.
    CatalogChecker checker = t.Checker();
    if (c.configure) c.configure(checker);
    // Taken after setup too, so a mark stored by the row belongs to the state that must survive.
    std::string before = t.CacheBytes();
    // Placeholder that matches none of the classes; each branch below replaces it.
    errors::Error err = errors::New("none");
    switch (c.call) {
      case FailureCase::Call::kCheck: {
        auto got = checker.Check(context::Context::Background());
        // A fatal assertion returns from this function, so the error is not read from a call that
        // succeeded.
        ASSERT_FALSE(got) << "answered generation " << got->Generation;
        err = got.error();
        break;
      }
      case FailureCase::Call::kPreview: {
        auto got = checker.PreviewLatestPackage(context::Context::Background());
        ASSERT_FALSE(got);
        err = got.error();
        break;
      }
      case FailureCase::Call::kResolve: {
        auto got = checker.ResolveLatestPackage(context::Context::Background());
        ASSERT_FALSE(got);
        err = got.error();
        break;
      }
    }
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    // The classes exclude each other: a caller that tests for one of them must not also find a
    // second in the chain.
    for (const errors::Error& other : {ErrCatalogTampered, ErrCatalogUnreachable, ErrHubTooOld}) {
      if (!(other == c.want)) {
        EXPECT_FALSE(errors::Is(err, other)) << err.Message();
      }
    }
    // The rule sentinels reach the message only as text.
    for (const errors::Error& rule : {ErrGenerationRegression, ErrVersionRegression, ErrValidatorConflict}) {
      EXPECT_FALSE(errors::Is(err, rule));
    }
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    // Holds for calls that end in a failed commit as well as for those refused earlier.
    EXPECT_EQ(t.CacheBytes(), before) << "a failed call changed the mark";
}

TEST(CheckerFailures, EachFailureCarriesItsClass) {
  // A fatal failure inside RunFailure ends that row, and the loop still goes on to the next.
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    CheckerTableTest t;
    // gtest calls SetUp just for the tests it runs itself, so an object made by hand needs the
    // call. A new fixture per row keeps faults, marks and callbacks from leaking into the next.
    t.SetUp();
    RunFailure(t, c);
  }
}

TEST_F(CheckerTest, GenerationBehindTheMarkIsRefusedBeforeTheFeedIsFetched) {
  // The mark stands at 7 and the pointer will say 6, with the same version, so the generation
  // alone decides.
  ASSERT_TRUE(saveCachedValidator(cache_path_, "production", {7, "1.2.0", "", "", ""}));
  Publish(Pub(6, "1.2.0"));
  auto got = Checker().Check(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ErrCatalogTampered.Message() + ": " + ErrGenerationRegression.Message());
  // One request proves that the refusal came from the signed pointer, before the feed it names was
  // fetched.
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{"channels/production.json"});
}

TEST_F(CheckerTest, InstallFloorRefusesGenerationOneWithoutAMark) {
  Publish(Pub(1, "1.2.0"));
  CatalogChecker install = Checker();
  // The floor protects a first installation, where no stored mark exists yet to compare with.
  install.SetMinimumRelease(2, "0.12.0");
  auto got = install.ResolveLatestPackage(ctx_);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("channel generation is below the compiled installer floor"));
  // The update service's checker has no floor.
  EXPECT_TRUE(Checker().Check(ctx_));

  // Exactly at the floors (generation 2, version 0.12.0) is accepted.
  std::filesystem::remove(cache_path_);
  // The Check above stored version 1.2.0. Had that mark not been removed, 0.12.0 would be refused
  // as a version regression and the floors would not be tested.
  Publish(Pub(2, "0.12.0"));
  auto at_floor = install.ResolveLatestPackage(ctx_);
  ASSERT_TRUE(at_floor) << at_floor.error().Message();
  EXPECT_EQ(at_floor->Generation, 2);
}

TEST_F(CheckerTest, HighWaterAcrossPublications) {
  auto first = Publish(Pub(7, "1.4.0"));
  // Stores generation 7 with version 1.4.0 as the starting mark for the steps.
  ASSERT_TRUE(Checker().Check(ctx_));
  struct Step {
    std::int64_t generation;
    std::string version;
    std::optional<errors::Error> rule;  // nullopt: accepted
  };
  // The steps build on each other, since each accepted one moves the mark. 1.3.9 is lower than
  // 1.4.0 even at the higher generation 8; 1.4.1 at 7 changes the release within a generation;
  // after 9 with 1.5.0 is stored, 1.5.1 at 9 is again a conflict.
  for (const Step& s : std::vector<Step>{
           {8, "1.3.9", ErrVersionRegression},
           {7, "1.4.1", ErrValidatorConflict},
           {7, "1.4.0", std::nullopt},  // the same release again
           {8, "1.4.0", std::nullopt},  // same version, same digest, higher generation
           {9, "1.5.0", std::nullopt},
           {9, "1.5.1", ErrValidatorConflict},
       }) {
    SCOPED_TRACE(std::to_string(s.generation) + " " + s.version);
    Publish(Pub(s.generation, s.version));
    std::string before = CacheBytes();
    // An install resolution commits only after the install, so it must
    // refuse a rolled-back release by itself.
    auto resolved = Checker().ResolveLatestPackage(ctx_);
    if (!s.rule) {
      ASSERT_TRUE(resolved) << resolved.error().Message();
    } else {
      ASSERT_FALSE(resolved);
      // Resolving and checking must give the same text, although one is judged against the loaded
      // mark and the other might have been caught while saving.
      EXPECT_EQ(resolved.error().Message(), ErrCatalogTampered.Message() + ": " + s.rule->Message());
    }
    auto got = Checker().Check(ctx_);
    if (!s.rule) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Version, s.version);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), ErrCatalogTampered.Message() + ": " + s.rule->Message());
      // A refused step leaves the mark alone, so the next step is still measured against the last
      // accepted release.
      EXPECT_EQ(CacheBytes(), before);
    }
  }
}

// A stored version that cannot be compared: the resolution counts it as a
// regression, the commit cannot save over it (its rules give the
// comparison's own error, which is no rule refusal).
TEST_F(CheckerTest, MarkWithAnInvalidVersion) {
  // "1.4" has no patch number and is no full semantic version, yet the store accepts it.
  // Generation 8 is above 7, so the refusal has to come from the version.
  ASSERT_TRUE(saveCachedValidator(cache_path_, "production", {7, "1.4", "", "", ""}));
  std::string before = CacheBytes();
  Publish(Pub(8, "1.4.0"));
  auto resolved = Checker().ResolveLatestPackage(ctx_);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), ErrCatalogTampered.Message() + ": " + ErrVersionRegression.Message());

  // Filled in by hand because the resolution refuses this mark, and the commit could not otherwise
  // be reached with it.
  ResolvedRelease release;
  release.Generation = 8;
  release.Version = "1.4.0";
  auto committed = Checker().CommitResolvedRelease(release);
  ASSERT_FALSE(committed);
  // The comparison error is none of the three rule sentinels, so the commit falls through to its
  // general persistence failure.
  EXPECT_EQ(committed.error().Message(), ErrCatalogUnreachable.Message() + ": persist channel high-water mark");
  EXPECT_EQ(CacheBytes(), before);
}

TEST_F(CheckerTest, ConcurrentCommitMeetsTheFirstOnesMark) {
  Publish(Pub(3, "1.0.0"));
  // Holds a resolved generation 3 that is not committed yet, as during a long installation.
  auto resolved = Checker().ResolveLatestPackage(ctx_);
  ASSERT_TRUE(resolved);
  Publish(Pub(4, "1.1.0"));
  // Stands for a second caller: it stores generation 4 while the first still holds 3.
  ASSERT_TRUE(Checker().Check(ctx_));
  // The older resolution, committed late, is a rule refusal: tampered.
  auto got = Checker().CommitResolvedRelease(*resolved);
  // The save compares with the mark now in the file, not with the one seen when resolving, so 3
  // against 4 is a regression.
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCatalogTampered));
  EXPECT_THAT(got.error().Message(), HasSubstr(ErrGenerationRegression.Message()));
}

// The feed's URL must equal the checker's base without trailing slashes, one slash and the
// manifest's bundle key, character for character.
TEST_F(CheckerTest, BundleAddressMustBeThisServersObject) {
  struct Case {
    std::string name;
    std::string base_suffix;  // appended to the checker's base address
    std::function<std::string(const std::string& base, const std::string& key)> url;  // empty: as published
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"as published", "", nullptr, true},
           {"base with one trailing slash", "/", nullptr, true},
           {"base with three trailing slashes", "///", nullptr, true},
           {"url on another host", "", [](auto&, auto& key) { return "https://elsewhere.example/" + key; }, false},
           {"url with a second slash", "", [](auto& base, auto& key) { return base + "//" + key; }, false},
           {"url of another object", "",
            [](auto& base, auto&) { return base + "/objects/" + std::string(64, 'd'); }, false},
       }) {
    SCOPED_TRACE(c.name);
    auto pub = Pub(1, "1.2.0");
    std::string base = server_->BaseURL();
    if (c.url) {
      // The lambda refers to this iteration's c and base, which is sound because Publish calls it
      // before the iteration ends.
      pub.edit_feed = [&](ordered_json& f) {
        std::string url = f["apps"][0]["versions"][0]["url"];
        // Cuts the object key out of the published URL, so each case rebuilds the address around
        // the real key.
        std::string key = url.substr(url.find("objects/"));
        f["apps"][0]["versions"][0]["url"] = c.url(base, key);
      };
    }
    Publish(pub);
    // Constructed directly, because the case needs its own base address with the suffix added.
    CatalogChecker checker = NewCatalogChecker(base + c.base_suffix, "production", Anchors(), "0.39.5", cache_path_);
    Trust(checker);
    // A preview stores nothing, so no case meets a mark left by the one before, although all
    // publish generation 1.
    auto got = checker.PreviewLatestPackage(ctx_);
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), ErrCatalogTampered.Message() + ": release manifest disagrees with feed");
    }
  }
}

TEST_F(CheckerTest, ManifestReferenceWithEmptyAppMatches) {
  auto pub = Pub(1, "1.2.0");
  // An empty app in a reference matches whichever app is being resolved; version, system and
  // architecture still have to agree.
  pub.edit_payload = [](ordered_json& p) { p["manifests"][0]["app"] = ""; };
  Publish(pub);
  EXPECT_TRUE(Checker().Check(ctx_));
}

TEST_F(CheckerTest, ReleaseThatNeedsANewerHub) {
  // The first is a real version above 0.39.5; the second cannot be compared at all. Both must
  // count as needing a newer hub.
  for (std::string min_hub : {"1.0.0", "not-a-version"}) {
    SCOPED_TRACE(min_hub);
    // The Check at the end of the previous round left a mark, and the next round has to start
    // without one.
    std::filesystem::remove(cache_path_);
    auto pub = Pub(1, "1.2.0");
    pub.releases[0].min_hub_version = min_hub;
    Publish(pub);
    auto preview = Checker("0.39.5").PreviewLatestPackage(ctx_);
    ASSERT_TRUE(preview) << preview.error().Message();
    // The preview succeeds and carries the requirement as a flag, so a caller can show the release
    // and say why it cannot be installed.
    EXPECT_TRUE(preview->RequiresNewerHub);
    EXPECT_EQ(CacheBytes(), "<none>");
    auto resolved = Checker("0.39.5").ResolveLatestPackage(ctx_);
    ASSERT_FALSE(resolved);
    // The message repeats the minimum as published, even when it is not a version.
    EXPECT_EQ(resolved.error().Message(),
              ErrHubTooOld.Message() + ": Zevko 1.2.0 requires Quorvantide " + min_hub);
    // Check accepts the release and advances the mark: a hub that is too old still records what it
    // has seen.
    auto checked = Checker("0.39.5").Check(ctx_);
    ASSERT_TRUE(checked) << checked.error().Message();
    EXPECT_TRUE(checked->RequiresNewerHub);
    EXPECT_EQ(checked->MinHubVersion, min_hub);
    EXPECT_NE(CacheBytes(), "<none>");
  }
  // An invalid hub version of our own counts the same way.
  std::filesystem::remove(cache_path_);
  Publish(Pub(2, "1.2.0"));
  // "dev" cannot be compared with the release's minimum, and the failed comparison counts as too
  // old.
  auto preview = Checker("dev").PreviewLatestPackage(ctx_);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->RequiresNewerHub);
  // The fixture's default minimum is 0.1.0, so an equal hub version compares as zero and is
  // enough.
  EXPECT_FALSE(Checker("0.1.0").PreviewLatestPackage(ctx_)->RequiresNewerHub);
}

TEST_F(CheckerTest, NativePackageCheck) {
  auto pub = Pub(1, "1.2.0");
  // The fixture's platform expects "msi", so "pkg" is a known kind but the wrong one here.
  pub.releases[0].kind = "pkg";
  Publish(pub);
  EXPECT_FALSE(Checker().PreviewLatestPackage(ctx_));
  // Check does not look at the kind and commits.
  ASSERT_TRUE(Checker().Check(ctx_));

  // Upper-case hexadecimal digits are a well-formed signature.
  pub = Pub(1, "1.2.0");
  // Changes the case of the digits and nothing else; the decoded 64 bytes stay the same.
  pub.edit_feed = [](ordered_json& f) {
    std::string s = f["apps"][0]["versions"][0]["signature"];
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    f["apps"][0]["versions"][0]["signature"] = s;
  };
  auto published = Publish(pub);
  // The Check above stored a mark at generation 1. Version and package digest are unchanged, so
  // the same generation is no conflict.
  auto resolved = Checker().ResolveLatestPackage(ctx_);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  // Goes beyond the form check: the upper-case signature also verifies against the package bytes.
  EXPECT_TRUE(resolved->VerifyArtifactBytes(published.packages[0].release.package));
}

TEST_F(CheckerTest, GenerationZeroResolvesButCannotBeCommitted) {
  // Zero is not below a floor, because the floor is off by default, and there is no mark to
  // regress from.
  Publish(Pub(0, "1.2.0"));
  EXPECT_TRUE(Checker().PreviewLatestPackage(ctx_));
  auto got = Checker().Check(ctx_);
  ASSERT_FALSE(got);
  // The store refuses generation 0 with an error that is not a rule sentinel, so the commit
  // reports a persistence failure and not tampering.
  EXPECT_EQ(got.error().Message(), ErrCatalogUnreachable.Message() + ": persist channel high-water mark");
  EXPECT_EQ(CacheBytes(), "<none>");
}

TEST_F(CheckerTest, RequestTimeLimitOfTheClient) {
  auto published = Publish(Pub(1, "1.2.0"));
  // The stall is on the feed, so the pointer arrives normally and the timeout falls into an object
  // fetch.
  server_->SetFault(published.feed.key, releaseserver::Fault::Stall(std::chrono::seconds(20)));
  CatalogChecker checker = Checker();
  httpsclient::Options options = server_->ClientOptions();
  // Long enough for the handshakes of a sanitizer build, far below the stall.
  options.request_timeout = std::chrono::seconds(2);
  // Replaces the whole client. Starting from the server's own options keeps the settings needed to
  // connect to it.
  checker.SetHTTPClient(*httpsclient::Client::New(options));
  auto got = checker.Check(ctx_);
  ASSERT_FALSE(got);
  // A timeout is treated like other fetch failures; the fixed text does not mention the time
  // limit.
  EXPECT_EQ(got.error().Message(), ErrCatalogUnreachable.Message() + ": object fetch failed");
}

TEST_F(CheckerTest, AddressThatMakesNoRequest) {
  // One scheme the client does not take and one host with a space in it. Both fail while the
  // request is being built.
  for (std::string base : {"ftp://127.0.0.1/releases", "https://bad host/"}) {
    SCOPED_TRACE(base);
    CatalogChecker checker = NewCatalogChecker(base, "production", Anchors(), "0.39.5", cache_path_);
    // The client needs no setup for this server, since no connection is attempted.
    auto got = checker.Check(ctx_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrCatalogUnreachable));
    // Just the beginning is compared, because the rest is the client's own description of the bad
    // address.
    EXPECT_THAT(got.error().Message(), StartsWith(ErrCatalogUnreachable.Message() + ": hubupdate: build request: "));
  }
}

TEST_F(CheckerTest, BodyLimitOfAPointer) {
  auto published = Publish(Pub(1, "1.2.0"));
  // White space after the envelope pads it to exactly the limit: accepted.
  std::string padded = published.pointer_bytes;
  // resize appends spaces up to maxObjectBytes, 1048576 by the message below. JSON permits white
  // space after the value, so the envelope still parses.
  padded.resize(maxObjectBytes, ' ');
  server_->SetFault(published.pointer_path, releaseserver::Fault::Body(padded));
  EXPECT_TRUE(Checker().Check(ctx_));
  // One byte over the limit: the content would still be valid, so the size alone causes the
  // refusal.
  padded.push_back(' ');
  server_->SetFault(published.pointer_path, releaseserver::Fault::Body(padded));
  auto got = Checker().Check(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ErrCatalogUnreachable.Message() + ": hubupdate: response exceeds 1048576 bytes");
}

// Prepares a package and the release resolved for it, so that the cases start from what the
// checker really returns and change one thing at a time.
class ArtifactTest : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    // Has to run first: publishing needs the server that the base class sets up.
    ReleaseFixture::SetUp();
    published_ = Publish(Pub(1, "1.2.0"));
    auto resolved = Checker().ResolveLatestPackage(ctx_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // release_.
    ASSERT_TRUE(resolved) << resolved.error().Message();
    release_ = *resolved;
    package_ = published_.packages[0].release.package;
  }
  releaseserver::Published published_;
  ResolvedRelease release_;
  std::string package_;
};

// One edit of an authentic release or its bytes and the verdict it must
// get (empty: authentic).
struct ArtifactCase {
  std::string name;
  // Receives copies of the release and the bytes and may change either or both.
  std::function<void(ResolvedRelease&, std::string&)> edit;
  std::string want;
};

void ExpectVerdicts(const ResolvedRelease& authentic, const std::string& package,
                    const std::vector<ArtifactCase>& cases) {
  for (const ArtifactCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so an edit does not carry over into the next one.
    ResolvedRelease r = authentic;
    std::string bytes = package;
    c.edit(r, bytes);
    auto got = r.VerifyArtifactBytes(bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      // Verdicts on a package stay outside the catalog's classes: bad package bytes must not be
      // taken for a tampered or unreachable catalog.
      for (const errors::Error& e : {ErrCatalogTampered, ErrCatalogUnreachable}) EXPECT_FALSE(errors::Is(got.error(), e));
    }
  }
}

TEST_F(ArtifactTest, BytesByDigestThenSignature) {
  ExpectVerdicts(release_, package_, {
      {"authentic", [](auto&, auto&) {}, ""},
      {"other bytes", [](auto&, std::string& b) { b += "x"; }, "hubupdate: artifact digest verification failed"},
      {"digest in upper case",
       [](ResolvedRelease& r, auto&) {
         // The digest is compared as text, so the same value in upper case does not match.
         for (char& ch : r.Digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "hubupdate: artifact digest verification failed"},
      {"signature by another key",
       [this](ResolvedRelease& r, std::string& b) {
         // The stranger's signature is valid for these bytes, but not under the key in Signer. The
         // digest still matches, which lets the case reach the signature check.
         r.Signature = crypto::EncodeHex(*crypto::SignEd25519(stranger_.seed, b));
       },
       "hubupdate: artifact signature verification failed"},
      {"signer is another key", [this](ResolvedRelease& r, auto&) { r.Signer = stranger_.public_key; },
       "hubupdate: artifact signature verification failed"},
      {"signature of 63 bytes", [](ResolvedRelease& r, auto&) { r.Signature.resize(126); },
       "hubupdate: artifact signature is malformed"},
      {"signature not hexadecimal", [](ResolvedRelease& r, auto&) { r.Signature[0] = 'g'; },
       "hubupdate: artifact signature is malformed"},
      {"no signer", [](ResolvedRelease& r, auto&) { r.Signer.clear(); }, "hubupdate: artifact signer is unavailable"},
      {"signer of 31 bytes", [](ResolvedRelease& r, auto&) { r.Signer.resize(31); },
       "hubupdate: artifact signer is unavailable"},
  });
}

// A package large enough for the digest to be taken beside the signature
// check is still judged digest first.
TEST_F(ArtifactTest, ALargePackageIsJudgedInTheSameOrder) {
  // 3 << 20 is 3145728 bytes, or 3 MiB.
  std::string large(3 << 20, '\0');
  // Fills the buffer with a reproducible pattern of values from 0 to 250, so the digest is the
  // same on each run.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  // Digest, signature and signer must all be replaced together; keeping any of them from the small
  // package would make the authentic case fail.
  ResolvedRelease signedLarge = release_;
  signedLarge.Digest = digestText(large);
  signedLarge.Signature = crypto::EncodeHex(*crypto::SignEd25519(stranger_.seed, large));
  signedLarge.Signer = stranger_.public_key;
  ExpectVerdicts(signedLarge, large, {
      {"authentic", [](auto&, auto&) {}, ""},
      {"one byte changed", [](auto&, std::string& b) { b[b.size() / 2] ^= 1; },
       "hubupdate: artifact digest verification failed"},
      {"other bytes and a malformed signature",
       [](ResolvedRelease& r, std::string& b) {
         // Both checks would fail here. The digest verdict has to win, whichever of the two
         // finishes first.
         b += "x";
         r.Signature = "00";
       },
       "hubupdate: artifact digest verification failed"},
      {"signed by another key", [this](ResolvedRelease& r, auto&) { r.Signer = release_.Signer; },
       "hubupdate: artifact signature verification failed"},
      {"no signer", [](ResolvedRelease& r, auto&) { r.Signer.clear(); }, "hubupdate: artifact signer is unavailable"},
  });
}

TEST_F(ArtifactTest, FileMustBeOwnedWithOneLink) {
  auto path = dir_ / "zevko.msi";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is verified.
  std::ofstream(path, std::ios::binary) << package_;
  EXPECT_TRUE(release_.VerifyArtifact(path));

  // The second name raises the file's link count to two. The bytes are still authentic, so the
  // refusal is about the file and not its content.
  std::filesystem::create_hard_link(path, dir_ / "again.msi");
  auto got = release_.VerifyArtifact(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: read artifact: hubupdate: artifact is not an owned unlinked regular file");
  // Brings the link count back to one, so the next refusal can be put down to the symbolic link.
  std::filesystem::remove(dir_ / "again.msi");

  std::filesystem::create_symlink(path, dir_ / "link.msi");
  EXPECT_FALSE(release_.VerifyArtifact(dir_ / "link.msi"));

  got = release_.VerifyArtifact(dir_ / "missing.msi");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("hubupdate: read artifact: "));

  // An empty file can be read, so it fails by its digest and not with a read error.
  std::ofstream(dir_ / "empty.msi", std::ios::binary).flush();
  got = release_.VerifyArtifact(dir_ / "empty.msi");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hubupdate: artifact digest verification failed");
}

TEST_F(ArtifactTest, FileThatChangesWhileReadIsRefused) {
  auto path = dir_ / "zevko.msi";
  std::ofstream(path, std::ios::binary) << package_;
  platform::PrivateFileCalls table = platform::LinuxPrivateFileCalls();
  // Keeps the real function before the table entry is replaced, so the wrapper can still call it.
  auto real = table.fileInfo;
  int queries = 0;
  table.fileInfo = [&](int fd) -> errors::Result<platform::FileInfo> {
    auto info = TRY(real(fd));
    // The first two queries report the true size and later ones a size one byte larger. The file
    // on disk never changes.
    if (++queries > 2) info.size += 1;  // grew after it was mapped
    return info;
  };
  testing::ScopedPrivateFiles scoped(table);
  auto got = release_.VerifyArtifact(path);
  ASSERT_FALSE(got);
  // The content matched the digest, so the refusal rests on the changed size alone.
  EXPECT_EQ(got.error().Message(), "hubupdate: read artifact: hubupdate: artifact changed while reading");
}

class AppCheckerTest : public testing::ReleaseFixture {};

TEST_F(AppCheckerTest, Construction) {
  auto saxel = *appdescriptor::Lookup("saxel");
  TrustAnchors anchors = Anchors();
  struct Case {
    std::string name;
    std::string channel;
    std::function<void(appdescriptor::Descriptor&, TrustAnchors&)> edit;
    std::string want;  // empty: builds
  };
  // The limits are tested from both sides: "p1" with two characters and 1 + 31 = 32 characters
  // build, while "p" and 1 + 32 = 33 do not. An anchor cut to 31 bytes gives the same message as a
  // missing one, because both are left out of the selection.
  for (const Case& c : std::vector<Case>{
           {"production", "production", nullptr, ""},
           {"two characters", "p1", nullptr, ""},
           {"thirty-two characters", "a" + std::string(31, 'b'), nullptr, ""},
           {"capital letter", "Production", nullptr, "hubupdate: channel \"Production\" is not a bare channel name"},
           {"one character", "p", nullptr, "hubupdate: channel \"p\" is not a bare channel name"},
           {"thirty-three characters", "a" + std::string(32, 'b'), nullptr,
            "hubupdate: channel \"a" + std::string(32, 'b') + "\" is not a bare channel name"},
           {"ends in a hyphen", "prod-", nullptr, "hubupdate: channel \"prod-\" is not a bare channel name"},
           {"staging key has no anchor", "staging", nullptr,
            "hubupdate: no trust anchor matches the app's release-channel keys"},
           {"anchor of the wrong length", "production",
            [](auto&, TrustAnchors& a) { a[kKeyID] = a[kKeyID].substr(0, 31); },
            "hubupdate: no trust anchor matches the app's release-channel keys"},
           {"changed display name", "production", [](appdescriptor::Descriptor& d, auto&) { d.DisplayName = "Saxel 2"; },
            "hubupdate: app \"saxel\" is not a compiled app descriptor"},
           {"unknown app", "production", [](appdescriptor::Descriptor& d, auto&) { d.AppID = "nope"; },
            "hubupdate: app \"nope\" is not a compiled app descriptor"},
       }) {
    SCOPED_TRACE(c.name);
    // Copies, so an edited descriptor or anchor set does not reach the next case.
    auto d = saxel;
    auto a = anchors;
    if (c.edit) c.edit(d, a);
    auto got = NewCatalogCheckerForApp(server_->BaseURL(), d, c.channel, a, "0.39.5", cache_path_);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The checker's channel includes the app ID, so two apps with the same channel name do not
      // share a mark.
      EXPECT_EQ(got->channel(), "saxel/" + c.channel);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(AppCheckerTest, ResolvesTheAppOnItsOwnPointerAndTrustsOnlyItsKeys) {
  auto saxel = *appdescriptor::Lookup("saxel");
  releaseserver::Publication pub;
  pub.signed_channel = "saxel/production";
  pub.pointer_path = "channels/saxel/production.json";
  pub.generation = 3;
  pub.signer = key_;
  // One feed holds both apps at different versions, so choosing the wrong app would show up as
  // 1.2.0 in the answer.
  pub.releases = {Rel("2.0.0", "saxel"), Rel("1.2.0", "zevko")};
  Publish(pub);
  // The stranger's key is offered too, but saxel does not list it.
  TrustAnchors anchors = releaseserver::Anchors({key_, stranger_});
  auto checker = NewCatalogCheckerForApp(server_->BaseURL(), saxel, "production", anchors, "0.39.5", cache_path_);
  ASSERT_TRUE(checker);
  Trust(*checker);
  auto got = checker->Check(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Version, "2.0.0");
  EXPECT_EQ(server_->Requests()[0], "channels/saxel/production.json");
  // The mark is filed under the signed channel, not under the bare name "production".
  auto mark = loadCachedValidatorStrict(cache_path_, "saxel/production");
  // Two levels: the load succeeded, and a mark exists for the channel.
  ASSERT_TRUE(mark && mark->has_value());
  EXPECT_EQ((*mark)->generation, 3);

  // The same pointer signed by the stranger is refused by this checker.
  pub.signer = stranger_;
  // Above the stored mark of 3, so the generation rules would allow it and the key is the reason
  // for the refusal.
  pub.generation = 4;
  Publish(pub);
  auto refused = checker->Check(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrCatalogTampered));

  // A corvinel checker reading saxel's pointer sees another signed channel.
  auto corvinel = *appdescriptor::Lookup("corvinel");
  pub.signer = key_;
  // The path changes while signed_channel stays "saxel/production": a genuine pointer of one app
  // served at another app's address.
  pub.pointer_path = "channels/corvinel/production.json";
  pub.generation = 5;
  Publish(pub);
  auto other = NewCatalogCheckerForApp(server_->BaseURL(), corvinel, "production", anchors, "0.39.5", cache_path_);
  ASSERT_TRUE(other);
  Trust(*other);
  auto mixed = other->Check(ctx_);
  ASSERT_FALSE(mixed);
  // The signature is by a known key, yet the channel inside does not match the one this checker
  // asks for.
  EXPECT_EQ(mixed.error().Message(), ErrCatalogTampered.Message() + ": " + ErrEnvelopePayloadMismatch.Message());
}

}  // namespace
}  // namespace hubupdate
