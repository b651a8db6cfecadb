// The release resolver against a real HTTPS release server on 127.0.0.1,
// with its validator in a real private folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appupdate/resolver.h"
#include "releaseserver/programchannel.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "seam/crypto/sha256.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using releaseserver::ProgramRelease;

// A fixed platform, so the identities end in "/windows/amd64" and the results do not depend on the
// build setting behind CurrentPlatform.
const Platform kWorkstation{"windows", "amd64", "workstation", "10.0.22631"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The validator stores this digest as bare hexadecimal, whereas the digests of its releases carry
// the "sha256:" prefix. Hence the conversion through DigestBytes.
std::string PayloadDigest(const releaseserver::Published& published) {
  return crypto::EncodeHex(crypto::DigestBytes(crypto::SHA256Of(published.payload_bytes)));
}

// Publishes signed channels on a local server and resolves them in this process. Clients are made
// anew for each resolution, so whatever one run knows of an earlier one must have come through the
// validator file below dir_.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = releaseserver::Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto key = releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
    ASSERT_TRUE(key);
    key_ = *key;
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("appupdate-resolver-" + std::to_string(::getpid()));
    EmptyFolder();
    // None of the folders between dir_ and the file exist yet; the first successful resolution has
    // to create them.
    validator_ = dir_ / "Ostrevale" / "Quorvantide" / "updates" / "catalog-validator.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The user's own folder, emptied: the program makes its folders below it,
  // never straight in the sticky temporary folder where others could be
  // first.
  void EmptyFolder() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }

  // An empty base means the server's own address. The client that NewCatalogClient made is
  // replaced by one built from the server's options, because the test server's certificate comes
  // from its own CA.
  std::unique_ptr<CatalogClient> Client(TrustKeys keys, std::string base = "") {
    auto client = NewCatalogClient(base.empty() ? server_->BaseURL() : base, "quorvantide-production",
                                   std::move(keys), validator_, kWorkstation);
    auto http = httpsclient::Client::New(server_->ClientOptions());
    EXPECT_TRUE(http);
    client->SetHTTPClient(*http);
    return client;
  }
  // Trusts the very key Publish signs with, so tests that use this form fail for reasons other
  // than trust unless they alter the key id or the signature.
  std::unique_ptr<CatalogClient> Client() { return Client(releaseserver::Anchors({key_})); }

  // Without an explicit package the bytes follow from the version, so the same version published
  // twice keeps its digest. Tests that need changed bytes set the package themselves.
  static ProgramRelease Rel(std::string version, std::string package = "") {
    ProgramRelease r;
    r.version = version;
    r.package = package.empty() ? "package of " + version : package;
    return r;
  }

  // edit changes the publication before the server builds it. Changes made through edit_payload
  // are covered by the signature: the cases that use it expect errors from steps after the
  // signature check.
  releaseserver::Published Publish(std::int64_t generation, std::vector<ProgramRelease> releases,
                                   const std::function<void(releaseserver::Publication&)>& edit = {}) {
    auto pub = releaseserver::ProgramPublication(key_, generation, releases);
    if (edit) edit(pub);
    auto published = server_->Publish(pub);
    EXPECT_TRUE(published) << published.error().Message();
    return *published;
  }

  // The default installed version is 1.4.0, so 1.5.0 counts as newer and 1.4.0 itself does not.
  errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const std::string& installed = "1.4.0") {
    return Client()->Resolve(ctx_, installed);
  }

  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  fs::path dir_;
  fs::path validator_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(ResolverTest, OffersTheNewestReleaseAndWritesTheValidator) {
  auto published = Publish(3, {Rel("1.5.0"), Rel("1.6.0")});
  auto got = Resolve();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->second);
  const auto* pkg = published.Find("quorvantide", "1.6.0");
  // Compared as a whole record below, which also covers Generation and Signer, the two fields
  // Resolve fills in after the selection.
  ResolvedRelease want;
  want.Generation = 3;
  want.Version = "1.6.0";
  want.URL = server_->BaseURL() + "/" + pkg->object.key;
  want.Digest = pkg->object.sha256;
  want.Signature = pkg->signature_hex;
  want.Kind = "msi";
  // 11 characters of "package of " and 5 of the version.
  want.Size = 16;  // "package of 1.6.0"
  want.ReleaseNotesURL = "https://www.ostrevale.com/quorvantide/releases/1.6.0";
  want.Signer = key_.public_key;
  EXPECT_EQ(got->first, want);
  // The order is fixed: pointer, feed, then one manifest per release in feed order. The manifest
  // of 1.5.0 is read although 1.6.0 wins, and the package itself is not downloaded.
  EXPECT_EQ(server_->Requests(),
            (std::vector<std::string>{"channels/quorvantide-production.json", published.feed.key,
                                      published.Find("quorvantide", "1.5.0")->manifest.key, pkg->manifest.key}));
  // Compares the file byte for byte, including the indentation, the sorted identities and the
  // missing final line break.
  EXPECT_EQ(ReadFile(validator_), "{\n  \"generation\": 3,\n  \"payloadSHA256\": \"" + PayloadDigest(published) +
                                      "\",\n  \"releases\": {\n    \"1.5.0/windows/amd64\": \"" +
                                      published.Find("quorvantide", "1.5.0")->object.sha256 +
                                      "\",\n    \"1.6.0/windows/amd64\": \"" + pkg->object.sha256 + "\"\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(validator_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so a stray one of those would also fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(validator_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The save must not leave an entry with this prefix behind in the folder.
  for (const auto& entry : fs::directory_iterator(validator_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".app-update-validator-")) << entry.path();
  }
}

TEST_F(ResolverTest, NothingNewerStillWritesTheValidator) {
  // The only release equals the installed version, and a release has to be greater to be offered.
  auto published = Publish(2, {Rel("1.4.0")});
  auto got = Resolve();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->second);
  EXPECT_EQ(got->first, ResolvedRelease{});
  EXPECT_EQ(ReadFile(validator_), "{\n  \"generation\": 2,\n  \"payloadSHA256\": \"" + PayloadDigest(published) +
                                      "\",\n  \"releases\": {\n    \"1.4.0/windows/amd64\": \"" +
                                      published.Find("quorvantide", "1.4.0")->object.sha256 + "\"\n  }\n}");

  // A feed without the program leaves the releases out.
  auto empty = Publish(3, {Rel("1.0.0")}, [](releaseserver::Publication& p) {
    // Renaming the app leaves the feed without an entry for the program. No release is observed,
    // yet the generation moves from 2 to 3 and the digest of 1.4.0 is carried over from the saved
    // validator.
    p.releases[0].app = "zevko";
  });
  auto again = Resolve();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->second);
  EXPECT_EQ(ReadFile(validator_), "{\n  \"generation\": 3,\n  \"payloadSHA256\": \"" + PayloadDigest(empty) +
                                      "\",\n  \"releases\": {\n    \"1.4.0/windows/amd64\": \"" +
                                      published.Find("quorvantide", "1.4.0")->object.sha256 + "\"\n  }\n}");
}

// Each case starts from the file written at generation 8. As every refusal must leave that file
// untouched, the cases do not influence one another and need no reset.
TEST_F(ResolverTest, ValidatorNeverGoesBack) {
  auto first = Publish(8, {Rel("1.5.0")});
  ASSERT_TRUE(Resolve());
  const std::string at8 = ReadFile(validator_);

  struct Case {
    std::string name;
    std::int64_t generation;
    std::vector<ProgramRelease> releases;
    std::string want;
  };
  // Same version and platform with other package bytes, hence the same identity with another
  // digest. The higher generation 9 alone does not excuse that.
  ProgramRelease changed = Rel("1.5.0");
  changed.package = "other bytes of 1.5.0";
  std::vector<Case> cases = {
      {"lower generation", 7, {Rel("1.5.0")}, "appupdate: signed channel generation regressed"},
      {"same generation, other payload", 8, {Rel("1.5.0"), Rel("1.5.1")},
       "appupdate: signed channel changed without a new generation"},
      {"newer generation, other bytes of an observed release", 9, {changed},
       "appupdate: release bytes changed for an observed version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.generation, c.releases);
    auto got = Resolve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // What the server publishes is at fault here, so the error must not read as damage to the
    // local file.
    EXPECT_FALSE(errors::Is(got.error(), ErrUnsafeUpdateState));
    EXPECT_EQ(ReadFile(validator_), at8);
  }

  // The same pointer again is fine.
  server_->Put(first.pointer_path, first.pointer_bytes);
  // Generation 8 returns with its original payload, so both the generation and the digest equal
  // the saved ones. Saving again must produce the same text.
  ASSERT_TRUE(Resolve());
  EXPECT_EQ(ReadFile(validator_), at8);
}

TEST_F(ResolverTest, ObservedIdentitiesAreNeverForgotten) {
  auto at8 = Publish(8, {Rel("1.5.0"), Rel("1.6.0")});
  ASSERT_TRUE(Resolve());
  // 1.5.0 is gone from this feed, while 1.6.0 keeps its bytes and therefore its digest.
  auto at9 = Publish(9, {Rel("1.6.0")});
  auto got = Resolve();
  ASSERT_TRUE(got) << got.error().Message();
  // The digest of 1.5.0 can come only from the validator saved at generation 8, since the feed of
  // 9 does not mention it.
  EXPECT_EQ(ReadFile(validator_),
            "{\n  \"generation\": 9,\n  \"payloadSHA256\": \"" + PayloadDigest(at9) +
                "\",\n  \"releases\": {\n    \"1.5.0/windows/amd64\": \"" +
                at8.Find("quorvantide", "1.5.0")->object.sha256 + "\",\n    \"1.6.0/windows/amd64\": \"" +
                at8.Find("quorvantide", "1.6.0")->object.sha256 + "\"\n  }\n}");
  const std::string kept = ReadFile(validator_);
  ProgramRelease back = Rel("1.5.0");
  back.package = "1.5.0 with other bytes";
  // 1.5.0 reappears two generations later with other bytes. The refusal depends on its digest
  // having survived generation 9.
  Publish(10, {back, Rel("1.6.0")});
  auto refused = Resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "appupdate: release bytes changed for an observed version");
  EXPECT_EQ(ReadFile(validator_), kept);
}

TEST_F(ResolverTest, RefusedChannelStates) {
  // 64 upper-case hexadecimal digits. "objects/" is 8 characters long, so substr(8) below yields
  // just the digits; key and digest then agree and the letter case is the one thing left to
  // refuse.
  const std::string upper = "objects/" + std::string(64, 'A');
  struct Case {
    std::string name;
    std::function<void(releaseserver::Publication&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"duplicated manifest reference",
       [](releaseserver::Publication& p) {
         // Appends a copy of the first reference, so the release matches twice; the next case
         // empties the list and it matches zero times.
         p.edit_payload = [](ordered_json& payload) { payload["manifests"].push_back(payload["manifests"][0]); };
       },
       "appupdate: release has no unique signed manifest"},
      {"manifest reference missing",
       [](releaseserver::Publication& p) {
         p.edit_payload = [](ordered_json& payload) { payload["manifests"] = ordered_json::array(); };
       },
       "appupdate: release has no unique signed manifest"},
      {"package under another host",
       [](releaseserver::Publication& p) {
         p.edit_feed = [](ordered_json& feed) {
           std::string url = feed["apps"][0]["versions"][0]["url"];
           // Keeps everything from "/objects/" on and swaps the part before it, so only the host
           // differs from the URL Resolve expects.
           feed["apps"][0]["versions"][0]["url"] = "https://evil.example" + url.substr(url.find("/objects/"));
         };
       },
       "appupdate: release URL leaves the trusted catalog host"},
      {"package under another path of the right host",
       [this](releaseserver::Publication& p) {
         p.edit_feed = [this](ordered_json& feed) {
           std::string url = feed["apps"][0]["versions"][0]["url"];
           // The host is right and the path still ends in the object key. The inserted "/mirror"
           // alone makes the comparison of the whole URL fail.
           feed["apps"][0]["versions"][0]["url"] = server_->BaseURL() + "/mirror" + url.substr(url.find("/objects/"));
         };
       },
       "appupdate: release URL leaves the trusted catalog host"},
      {"upper-case object digest",
       [upper](releaseserver::Publication& p) {
         p.edit_payload = [upper](ordered_json& payload) {
           payload["feed"]["key"] = upper;
           payload["feed"]["sha256"] = "sha256:" + upper.substr(8);
         };
       },
       "appupdate: invalid content-addressed object digest"},
      {"key and digest disagree",
       [](releaseserver::Publication& p) {
         // The digest is well formed but belongs to another key, so the reference is refused as
         // inconsistent before the feed is requested.
         p.edit_payload = [](ordered_json& payload) { payload["feed"]["sha256"] = "sha256:" + std::string(64, 'e'); };
       },
       "appupdate: invalid content-addressed object reference"},
      {"envelope and payload generations differ",
       [](releaseserver::Publication& p) {
         // The envelope keeps generation 3 from the loop below while the signed payload says 4.
         p.edit_payload = [](ordered_json& payload) { payload["generation"] = 4; };
       },
       "appupdate: pointer envelope and payload disagree"},
      {"payload names another channel",
       [](releaseserver::Publication& p) {
         p.edit_payload = [](ordered_json& payload) { payload["channel"] = "quorvantide-beta"; };
       },
       "appupdate: pointer envelope and payload disagree"},
      {"unknown key id", [](releaseserver::Publication& p) { p.key_id = "other-key"; },
       "appupdate: untrusted channel signing key"},
      {"envelope for another channel",
       [](releaseserver::Publication& p) {
         p.edit_envelope = [](ordered_json& e) { e["channel"] = "production"; };
       },
       "appupdate: unsupported channel pointer"},
      {"payload not Base64",
       [](releaseserver::Publication& p) { p.edit_envelope = [](ordered_json& e) { e["payload"] = "e30"; }; },
       "appupdate: malformed signed pointer payload"},
      {"signature over the Base64 text",
       [this](releaseserver::Publication& p) {
         p.edit_envelope = [this](ordered_json& e) {
           std::string text = e["payload"];
           // Signed with the trusted key, but over the encoded text and not the decoded payload
           // bytes. Key lookup succeeds and the signature check itself has to fail.
           e["signature"] = crypto::EncodeBase64(*crypto::SignEd25519(key_.seed, text));
         };
       },
       "appupdate: channel signature verification failed"},
      {"manifest for another version",
       [](releaseserver::Publication& p) {
         // Assigning edit_manifest replaces the hook already set, so that hook is copied into base
         // and called first. It fills in the manifest; size then becomes text where a number is
         // read, and parsing fails.
         p.edit_manifest = [base = p.edit_manifest](const releaseserver::Release& r, ordered_json& m) {
           base(r, m);
           m["size"] = "big";
         };
       },
       "appupdate: invalid release manifest: "},
      {"feed that fails its schema",
       [](releaseserver::Publication& p) { p.edit_feed = [](ordered_json& feed) { feed["extra"] = 1; }; },
       "appupdate: invalid catalog feed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes any validator, so each case is a first resolution and the final check for a missing
    // file means something.
    EmptyFolder();
    Publish(3, {Rel("1.5.0")}, c.edit);
    server_->ClearRequests();
    auto got = Resolve();
    ASSERT_FALSE(got);
    // Compared as a prefix because the last two expected texts end in ": ", followed by the detail
    // of the wrapped parser error.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    EXPECT_FALSE(errors::Is(got.error(), ErrUnsafeUpdateState));
    EXPECT_FALSE(fs::exists(validator_));
    if (c.name == "upper-case object digest") {
      // The one request is the pointer: a reference with a bad digest is refused without asking
      // the server for the feed.
      EXPECT_EQ(server_->Requests(), std::vector<std::string>{"channels/quorvantide-production.json"});
    }
  }
}

TEST_F(ResolverTest, ServerFaults) {
  auto published = Publish(3, {Rel("1.5.0")});
  const std::string pointer = published.pointer_path;
  const std::string manifest = published.Find("quorvantide", "1.5.0")->manifest.key;
  // JSON allows white space after the value, so padding with spaces brings the pointer to exactly
  // 1'048'576 bytes without altering its meaning. One more space then tests the other side of the
  // limit.
  std::string exact = published.pointer_bytes + std::string(1'048'576 - published.pointer_bytes.size(), ' ');
  struct Case {
    std::string name;
    std::string path;
    releaseserver::Fault fault;
    std::string want;  // empty: resolved
  };
  // The two wrong lengths fail in different places. A length one byte too short yields a body that
  // looks complete but lacks its last byte, which the digest catches; a length beyond the real
  // body fails in the HTTPS client before any digest is taken.
  std::vector<Case> cases = {
      {"redirect", pointer, releaseserver::Fault::Redirect(server_->BaseURL() + "/elsewhere.json"),
       "appupdate: fetch channel pointer: HTTP status 302"},
      {"not found", pointer, releaseserver::Fault::Status(404), "appupdate: fetch channel pointer: HTTP status 404"},
      {"exactly the limit", pointer, releaseserver::Fault::Body(exact), ""},
      {"one byte over the limit", pointer, releaseserver::Fault::Body(exact + " "),
       "appupdate: fetch channel pointer: appupdate: catalog object is too large"},
      {"object over the limit", published.feed.key, releaseserver::Fault::Oversize(1'048'577),
       "appupdate: catalog object is too large"},
      {"object with other bytes", published.feed.key, releaseserver::Fault::Body("{}"),
       "appupdate: catalog object digest mismatch"},
      {"no length", pointer, releaseserver::Fault::NoLength(), ""},
      {"length too short", published.feed.key, releaseserver::Fault::WrongLength(published.feed_bytes.size() - 1),
       "appupdate: catalog object digest mismatch"},
      {"length too long", manifest, releaseserver::Fault::WrongLength(1'000'000), "httpsclient: GET "},
      {"manifest missing ends the resolution", manifest, releaseserver::Fault::Status(404), "HTTP status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyFolder();
    // Faults are set per path and would otherwise carry over, so that a later case would meet the
    // fault of an earlier one.
    server_->ClearFaults();
    server_->ClearRequests();
    server_->SetFault(c.path, c.fault);
    auto got = Resolve();
    // An empty expectation marks the faults a client has to tolerate: a pointer of exactly the
    // maximum size and a response without a length.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->second);
      EXPECT_TRUE(fs::exists(validator_));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    EXPECT_FALSE(errors::Is(got.error(), ErrUnsafeUpdateState));
    EXPECT_FALSE(fs::exists(validator_));
    // The redirect target must not be among the requests. Paths are recorded without a leading
    // slash, as in the list of the first test.
    for (const std::string& path : server_->Requests()) EXPECT_NE(path, "elsewhere.json");
  }
}

TEST_F(ResolverTest, StalledServerEndsWithTheCallersDeadline) {
  auto published = Publish(3, {Rel("1.5.0")});
  // Ten minutes against a deadline of 300 ms: the test can end promptly only if the caller's
  // context reaches the request for the feed.
  server_->SetFault(published.feed.key, releaseserver::Fault::Stall(std::chrono::minutes(10)));
  auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto got = Client()->Resolve(ctx, "1.4.0");
  cancel();
  ASSERT_FALSE(got);
  // fetchObject passes the error on unchanged, so the deadline stays recognisable to errors::Is.
  EXPECT_TRUE(errors::Is(got.error(), context::DeadlineExceeded)) << got.error().Message();
  EXPECT_FALSE(fs::exists(validator_));
}

TEST_F(ResolverTest, TrailingSlashesOfTheBaseAreRemoved) {
  Publish(3, {Rel("1.5.0")});
  // Three slashes, to show that all are removed and not just one.
  auto client = Client(releaseserver::Anchors({key_}), server_->BaseURL() + "///");
  EXPECT_EQ(client->BaseURL(), server_->BaseURL());
  auto got = client->Resolve(ctx_, "1.4.0");
  ASSERT_TRUE(got) << got.error().Message();
  // More than tidiness: with a slash left over, base_ + "/" + key would differ from the release
  // URL in the feed and the resolution would be refused.
  EXPECT_TRUE(got->second);
}

TEST_F(ResolverTest, TrustKeys) {
  Publish(3, {Rel("1.5.0")});
  struct Case {
    std::string name;
    TrustKeys keys;
  };
  std::vector<Case> cases = {
      {"empty map", {}},
      {"key of 31 bytes", {{key_.id, key_.public_key.substr(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Client(c.keys)->Resolve(ctx_, "1.4.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "appupdate: untrusted channel signing key");
  }
  // A new key pair under the same id. The lookup by id succeeds this time, so the failure moves
  // from the untrusted key to the signature.
  auto other = releaseserver::SigningKey::Generate(key_.id);
  ASSERT_TRUE(other);
  auto got = Client(releaseserver::Anchors({*other}))->Resolve(ctx_, "1.4.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "appupdate: channel signature verification failed");
}

// Without a saved validator there is no generation to compare with, so Resolve has a separate test
// for this case. Neither run saves anything, so the second iteration is a first resolution too.
TEST_F(ResolverTest, FirstPointerOfGenerationZeroOrBelowIsAFailedCheck) {
  for (std::int64_t generation : {0, -1}) {
    SCOPED_TRACE(generation);
    Publish(generation, {Rel("1.5.0")});
    auto got = Resolve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "appupdate: signed channel generation is not positive");
    EXPECT_FALSE(errors::Is(got.error(), ErrUnsafeUpdateState));
    // Looks at the folder and not just the file: the refusal must come before the folder for the
    // validator is created.
    EXPECT_FALSE(fs::exists(validator_.parent_path()));
  }
}

TEST_F(ResolverTest, SelectionFailureWritesNothing) {
  Publish(3, {Rel("1.5.0")}, [](releaseserver::Publication& p) {
    p.edit_manifest = [base = p.edit_manifest](const releaseserver::Release& r, ordered_json& m) {
      base(r, m);
      // Still a string, so the manifest parses; the http scheme is refused when the release is
      // selected. The expected error accordingly lacks the "invalid release manifest" prefix.
      m["releaseNotesURL"] = "http://www.ostrevale.com/notes";
    };
  });
  auto got = Resolve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "appupdate: invalid release-notes URL");
  // Selection precedes the save in Resolve, so not even the verified generation 3 is recorded.
  EXPECT_FALSE(fs::exists(validator_));
}

// Each case saves a valid validator, spoils it and resolves the same pointer again. That second
// run would succeed on an intact file, so the error is due to the spoiling alone.
TEST_F(ResolverTest, UnsafeValidatorIsLocalState) {
  auto published = Publish(3, {Rel("1.5.0")});
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  std::vector<Case> cases = {
      {"readable by others", [this] { fs::permissions(validator_, fs::perms(0644)); }},
      {"a link",
       [this] {
         // The content and mode stay as saved and remain reachable through the link; being a link
         // is reason enough for refusal.
         fs::rename(validator_, dir_ / "elsewhere.json");
         fs::create_symlink(dir_ / "elsewhere.json", validator_);
       }},
      {"a hard link", [this] { fs::create_hard_link(validator_, dir_ / "second-name.json"); }},
      {"malformed", [this] { std::ofstream(validator_, std::ios::trunc) << "{\"generation\": 0, \"payloadSHA256\": \"a\"}"; }},
      {"folder open to others", [this] { fs::permissions(validator_.parent_path(), fs::perms(0755)); }},
      {"folder is a link",
       [this] {
         // The same for the folder: the file inside is unchanged, but its parent is now reached
         // through a link.
         fs::rename(validator_.parent_path(), dir_ / "kept-elsewhere");
         fs::create_directory_symlink(dir_ / "kept-elsewhere", validator_.parent_path());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the moved and linked files that earlier cases leave in dir_.
    EmptyFolder();
    ASSERT_TRUE(Resolve());
    c.spoil();
    auto got = Resolve();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrUnsafeUpdateState)) << got.error().Message();
    // The text of ErrUnsafeUpdateState followed by the cause, which differs from case to case and
    // is therefore not compared.
    EXPECT_TRUE(got.error().Message().starts_with("appupdate: local update state is unsafe or unavailable: "))
        << got.error().Message();
  }
}

}  // namespace
}  // namespace appupdate
