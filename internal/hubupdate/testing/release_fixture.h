// A test fixture with a real release server on 127.0.0.1, a signing key
// that the checker trusts, a second key it does not, and a private cache
// folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "context/testing/fakes.h"
#include "hubupdate/hubupdate.h"
#include "hubupdate/testing/fakes.h"
#include "releaseserver/releaseserver.h"

namespace hubupdate::testing {

// gtest builds a new object for each test, so server, keys, folder and clock are not shared
// between tests. Members are destroyed in reverse order, so server_ goes before dir_.
class ReleaseFixture : public ::testing::Test {
 public:
  static constexpr const char* kKeyID = "zevko-catalog-production-v1";

  void SetUp() override {
    auto server = releaseserver::Server::Start();
    // A failed ASSERT leaves SetUp and gtest then skips the test body, so no test runs with a null
    // server_.
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    key_ = *releaseserver::SigningKey::Generate(kKeyID);
    stranger_ = *releaseserver::SigningKey::Generate("stranger-v1");
    cache_path_ = (dir_ / "catalog-check.json").string();
    clock_ = std::make_shared<context::testing::FakeClock>(
        context::Time(std::chrono::seconds(1'767'323'045)));  // 2026-01-02T03:04:05Z
  }

  // One Zevko release for Windows amd64 at the generation, signed by key_.
  releaseserver::Publication Pub(std::int64_t generation = 1, std::string version = "1.2.0") {
    releaseserver::Publication pub;
    pub.generation = generation;
    pub.signer = key_;
    pub.releases.push_back(Rel(version));
    return pub;
  }

  // app is moved into r.app first, so the package text is built from r.app. Rel("1.2.0") gives the
  // package "zevko 1.2.0 package".
  static releaseserver::Release Rel(std::string version, std::string app = "zevko") {
    releaseserver::Release r;
    r.app = std::move(app);
    r.version = version;
    r.package = r.app + " " + version + " package";
    return r;
  }

  releaseserver::Published Publish(const releaseserver::Publication& pub) {
    auto published = server_->Publish(pub);
    // EXPECT, because ASSERT needs a function that returns void. After a failure the test goes on
    // with an empty Published.
    EXPECT_TRUE(published) << published.error().Message();
    return published ? *published : releaseserver::Published{};
  }

  // key_ is the one anchor, so a publication whose signer is set to stranger_ is signed by a key
  // these anchors do not hold.
  TrustAnchors Anchors() const { return releaseserver::Anchors({key_}); }

  CatalogChecker Checker(std::string hub_version = "0.39.5") {
    CatalogChecker c = NewCatalogChecker(server_->BaseURL(), "production", Anchors(), std::move(hub_version),
                                         cache_path_);
    Trust(c);
    return c;
  }

  // Swaps in a client built from the server's own options and the fake clock. A failed ASSERT
  // leaves only Trust; Checker still returns its checker.
  void Trust(CatalogChecker& c) {
    auto client = httpsclient::Client::New(server_->ClientOptions());
    ASSERT_TRUE(client) << client.error().Message();
    c.SetHTTPClient(*client);
    c.SetClock(clock_);
  }

  std::string CacheBytes() const {
    std::ifstream in(cache_path_, std::ios::binary);
    // Keeps a missing file apart from one that exists and is empty.
    if (!in) return "<none>";
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  context::Context ctx_ = context::Context::Background();
  ScratchFolder dir_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  releaseserver::SigningKey stranger_;
  std::string cache_path_;
  std::shared_ptr<context::testing::FakeClock> clock_;
};

}  // namespace hubupdate::testing
