/*
 * Runs the catalog client against a local HTTPS host that publishes signed catalogs and can be
 * told to fail, cut, delay or replace single objects. The fixture starts a host for each test and
 * publishes revision 3 with its images; a test then disturbs one object, fetches through a new
 * client and checks the exact error text, the sentinel it wraps and how many requests reached the
 * host. Request counts matter as much as results, since they show what was tried again and what
 * was final. The last test needs no host and covers only what is checked when a client is built.
 */
#include <gtest/gtest.h>

#include "cataloghost/cataloghost.h"
#include "productcatalog/client.h"
#include "productcatalog/testing/fixtures.h"
#include "seam/crypto/sha256.h"

namespace productcatalog {
namespace {

using testing::Json;
namespace pct = seam::productcatalog::testing;

const std::string kPointer = "channels/production.json";

class ClientTest : public ::testing::Test {
 protected:
  // The revision is kept in the fixture because tests compare against its raw bytes and images,
  // and some publish it again after changing objects.
  void SetUp() override {
    auto host = cataloghost::Host::Start();
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    revision_ = testing::WithImages(3);
    host_->Publish(revision_.raw, 3, revision_.images);
  }

  // Takes address, keys and CA from the running host; without the extra CA the client would have
  // no reason to accept the host's certificate.
  ClientConfig Config() {
    ClientConfig config;
    config.BaseURL = host_->BaseURL();
    config.TrustedKeys = host_->TrustedKeys();
    config.ClientVersion = "1.0.0";
    config.HTTP.extra_ca_pem = host_->CACertificate();
    return config;
  }

  // Builds a client for each call, so no state carries over between fetches; a construction error
  // is returned as if the fetch had failed.
  errors::Result<Candidate> Fetch(ClientConfig config) {
    auto client = NewClient(std::move(config));
    if (!client) return client.error();
    return client->Fetch(context::Context::Background());
  }
  errors::Result<Candidate> Fetch() { return Fetch(Config()); }

  // Objects are addressed by the digest of their bytes, so this path fits the fixture's revision
  // only, not other catalogs a test publishes.
  std::string CatalogPath() const { return cataloghost::Host::ObjectPath(seam::crypto::DigestText(seam::crypto::SHA256Of(revision_.raw))); }

  std::unique_ptr<cataloghost::Host> host_;
  testing::Revision revision_;
};

TEST_F(ClientTest, FetchesAVerifiedCandidate) {
  auto candidate = Fetch();
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(candidate->Pointer.Revision, 3u);
  EXPECT_EQ(candidate->Pointer.Channel, "production");
  EXPECT_EQ(candidate->Raw, revision_.raw);
  EXPECT_EQ(candidate->Catalog.Revision, 3u);
  // The map is keyed by digest and holds the two distinct images of this revision.
  ASSERT_EQ(candidate->Assets.size(), 2u);
  for (const auto& [digest, bytes] : revision_.images) EXPECT_EQ(candidate->Assets.at(digest), bytes);
  // Pointer, catalog and two images: one request each.
  EXPECT_EQ(host_->Requests().size(), 4u);
  EXPECT_EQ(host_->Requests().front(), kPointer);
}

// Shows that the number of requests follows from distinct objects: a catalog without images costs
// two, the pointer and the catalog.
TEST_F(ClientTest, RequestCounts) {
  auto plain = testing::WithoutImages(4);
  host_->Publish(plain.raw, 4);
  host_->ClearRequests();
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(host_->Requests().size(), 2u);

  // One image shown by three products is read once.
  Json catalog = pct::ValidCatalog(5);
  auto image = testing::PNGImage(10, 10);
  catalog["products"].push_back(pct::Product("corvinel"));
  // The same asset record goes into every product, so all of them name one digest.
  for (auto& product : catalog["products"]) product["assets"] = Json::array({testing::AssetRecord(image)});
  auto shared = testing::Build(catalog, {image});
  host_->Publish(shared.raw, 5, shared.images);
  host_->ClearRequests();
  auto candidate = Fetch();
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(host_->Count(cataloghost::Host::ObjectPath(image.digest)), 1);
  // Pointer, catalog and the one shared image.
  EXPECT_EQ(host_->Requests().size(), 3u);
}

TEST_F(ClientTest, Attempts) {
  // The host fails the path "times" times and then serves it normally; want_requests counts the
  // requests for that path alone. In the failing cases both numbers are equal, so no planned
  // failure is left over for the next case.
  struct Case {
    const char* name;
    std::string path;  // "" for the catalog object
    int status;
    int times;
    int want_requests;
    std::string want;  // "ok" or the exact message
  } cases[] = {
      {"503 then 200 goes on", kPointer, 503, 1, 2, "ok"},
      {"503 twice fails", kPointer, 503, 2, 2, "productcatalog: catalog is unavailable: server returned 503"},
      {"599 is a server failure too", kPointer, 599, 1, 2, "ok"},
      {"404 is final", kPointer, 404, 1, 1, "productcatalog: catalog is unavailable: server returned 404"},
      {"204 is final", kPointer, 204, 1, 1, "productcatalog: catalog is unavailable: server returned 204"},
      {"a redirect is not followed", kPointer, 302, 1, 1,
       "productcatalog: catalog is unavailable: server returned 302"},
      {"catalog object 500 then 200", "", 500, 1, 2, "ok"},
      {"catalog object 500 twice", "", 500, 2, 2, "productcatalog: catalog is unavailable: server returned 500"},
  };
  for (const auto& c : cases) {
    // An empty path stands for the catalog object, whose address depends on the published bytes
    // and is known only at run time.
    std::string path = c.path.empty() ? CatalogPath() : c.path;
    host_->ClearRequests();
    host_->FailNext(path, c.status, c.times);
    auto candidate = Fetch();
    EXPECT_EQ(candidate ? "ok" : candidate.error().Message(), c.want) << c.name;
    if (!candidate) {
      EXPECT_TRUE(errors::Is(candidate.error(), ErrCatalogUnavailable)) << c.name;
      // A failure must match exactly one sentinel, so the other one is ruled out as well.
      EXPECT_FALSE(errors::Is(candidate.error(), ErrUntrustedCatalog)) << c.name;
    }
    EXPECT_EQ(host_->Count(path), c.want_requests) << c.name;
  }
}

// The status is fine but the body breaks off, which counts as a read failure and gets the second
// attempt; that one succeeds, hence two requests.
TEST_F(ClientTest, CutBodyIsReadAgain) {
  host_->TruncateNext(CatalogPath(), 10);
  auto candidate = Fetch();
  ASSERT_TRUE(candidate) << candidate.error().Message();
  EXPECT_EQ(host_->Count(CatalogPath()), 2);
}

TEST_F(ClientTest, OversizedBodiesAreUntrustedAndNotRetried) {
  // 65537 bytes is one more than the pointer limit of 65536. The body is only spaces, but the size
  // check ends the fetch before its content is looked at.
  host_->Put(kPointer, std::string(65537, ' '));
  auto candidate = Fetch();
  ASSERT_FALSE(candidate);
  EXPECT_EQ(candidate.error().Message(), "productcatalog: catalog is not trusted: response exceeds 65536 bytes");
  EXPECT_TRUE(errors::Is(candidate.error(), ErrUntrustedCatalog));
  EXPECT_EQ(host_->Count(kPointer), 1);
}

TEST_F(ClientTest, ImagesAreReadThroughTheirDeclaredSize) {
  const auto& [digest, bytes] = *revision_.images.begin();
  std::string path = cataloghost::Host::ObjectPath(digest);

  // One byte above the declared size trips the read limit, so the message names that size and the
  // digest is never compared.
  host_->Put(path, bytes + "x");
  auto longer = Fetch();
  ASSERT_FALSE(longer);
  EXPECT_TRUE(errors::Is(longer.error(), ErrUntrustedCatalog));
  EXPECT_EQ(longer.error().Message(),
            "productcatalog: catalog is not trusted: response exceeds " + std::to_string(bytes.size()) + " bytes");

  // One byte below passes the read limit and is caught by the asset check instead, hence the
  // different message.
  host_->Put(path, bytes.substr(0, bytes.size() - 1));
  auto shorter = Fetch();
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(errors::Is(shorter.error(), ErrUntrustedCatalog));
  EXPECT_EQ(shorter.error().Message(), "productcatalog: catalog is not trusted: asset bytes or digest mismatch");
}

TEST_F(ClientTest, UntrustedContent) {
  // The payload signed with this key is otherwise correct for revision 3, so only the signature
  // can be the reason for refusal.
  auto other_key = pct::NewSigningKey();
  auto mismatched = testing::WithoutImages(4);
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;
  } cases[] = {
      {"pointer signed by another key",
       [&] { host_->Put(kPointer, pct::Sign(pct::Text(pct::PointerPayload(revision_.raw, 3)), other_key)); },
       "productcatalog: catalog is not trusted: product catalog: pointer signature verification failed"},
      {"catalog revision differs from the pointer's",
       [&] {
         // The order matters: Publish also writes a matching pointer, which the next line replaces
         // with a validly signed one that claims revision 5 for a catalog of revision 4.
         host_->Publish(mismatched.raw, 4);
         host_->Put(kPointer, pct::SignedPointer(mismatched.raw, 5, host_->key()));
       },
       "productcatalog: catalog is not trusted: product catalog: pointer revision 5 does not match catalog revision 4"},
      {"catalog object with other bytes",
       [&] { host_->Put(CatalogPath(), revision_.raw + " "); },
       "productcatalog: catalog is not trusted: product catalog: catalog byte count mismatch"},
  };
  for (const auto& c : cases) {
    // Puts back a good pointer, catalog and images, so each case starts from a working host and
    // breaks one thing.
    host_->Publish(revision_.raw, 3, revision_.images);
    c.publish();
    auto candidate = Fetch();
    ASSERT_FALSE(candidate) << c.name;
    // The exact text shows which check refused. In the last case the added space gets past loading
    // the catalog and is caught when the byte count is compared with the pointer's.
    EXPECT_EQ(candidate.error().Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(candidate.error(), ErrUntrustedCatalog)) << c.name;
  }
}

TEST_F(ClientTest, TimeLimits) {
  // Each exchange is cut at the request limit and tried once more.
  ClientConfig config = Config();
  // With a delay of 3 s and a limit of 1 s, both attempts time out after about 2 s in total, well
  // inside the 30 s for the whole fetch.
  config.HTTP.request_timeout = std::chrono::milliseconds(1000);
  host_->Delay(kPointer, std::chrono::milliseconds(3000));
  auto slow = Fetch(config);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(errors::Is(slow.error(), ErrCatalogUnavailable)) << slow.error().Message();
  EXPECT_TRUE(slow.error().Message().starts_with("productcatalog: catalog is unavailable: request: "));
  EXPECT_EQ(host_->Count(kPointer), 2);

  // The whole fetch has its own limit, below what each request may take:
  // a pointer that would arrive after 3 s, well within the request limit,
  // ends the fetch at the whole limit instead of being waited for.
  ClientConfig whole = Config();
  // The 3 s delay set above still applies, so the request limit of 10 s would let the pointer
  // arrive; only the 500 ms limit can end this fetch.
  whole.HTTP.request_timeout = std::chrono::seconds(10);
  whole.FetchTimeout = std::chrono::milliseconds(500);
  const auto started = std::chrono::steady_clock::now();
  auto cut = Fetch(whole);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(cut);
  EXPECT_TRUE(errors::Is(cut.error(), ErrCatalogUnavailable)) << cut.error().Message();
  // The bound lies between the 500 ms limit and the 3 s delay, which leaves room for a slow
  // machine yet still fails if the answer was waited for.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // The caller's context bounds the whole fetch.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  // Canceled before the fetch starts. The delay is still on, but it is below the default request
  // limit, so a client that ignored the context would succeed after 3 s and fail the assertion
  // below.
  cancel();
  auto client = NewClient(Config());
  ASSERT_TRUE(client);
  auto canceled = client->Fetch(ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCatalogUnavailable));
  host_->Delay(kPointer, std::chrono::milliseconds(0));
}

// Sets no trusted keys, which is enough for tests that only build a client and never fetch.
ClientConfig Plain(std::string url, std::string version = "1.0.0") {
  ClientConfig config;
  config.BaseURL = std::move(url);
  config.ClientVersion = std::move(version);
  return config;
}

TEST(NewClient, BaseAddress) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://catalog.ostrevale.com/product-catalog", true},
      {"https://catalog.ostrevale.com/product-catalog/", true},
      {"https://catalog.ostrevale.com", true},
      {"https://catalog.ostrevale.com/p?x=1", false},
      {"https://catalog.ostrevale.com/p?", false},
      {"https://catalog.ostrevale.com/p#top", false},
      {"https://user@catalog.ostrevale.com/p", false},
      {"https://@catalog.ostrevale.com/p", false},
      {"catalog.ostrevale.com/p", false},
      {"https:///p", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto client = NewClient(Plain(c.url));
    EXPECT_EQ(client.has_value(), c.ok) << c.url;
    // The message is compared only for refusals that were expected; an unexpected one has already
    // failed the check above.
    if (!client && !c.ok) {
      EXPECT_EQ(client.error().Message(), "productcatalog: invalid catalog base URL") << c.url;
    }
  }
  // The address is valid here, so the version check is reached; SemVer allows no leading zero in
  // "01".
  auto bad_version = NewClient(Plain("https://h/p", "01.0.0"));
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().Message(), "product catalog: consumer client version \"01.0.0\" is not valid SemVer");

  // Extra trailing slashes and an upper-case scheme are normalized away, so both clients build the
  // same object address with a single slash before "objects".
  auto with = NewClient(Plain("https://h/p//"));
  auto without = NewClient(Plain("HTTPS://h/p"));
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->url("objects/x"), "https://h/p/objects/x");
  EXPECT_EQ(without->url("objects/x"), "https://h/p/objects/x");
}

}  // namespace
}  // namespace productcatalog
