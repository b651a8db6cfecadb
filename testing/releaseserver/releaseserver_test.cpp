/*
 * Runs the release server against a real HTTPS client and checks what a caller sees: bodies held
 * whole or in part, answers kept pending, altered lengths, and what a publication signs and
 * writes. In most of the server tests a request runs on a thread of its own while the test thread
 * watches it stay blocked, changes the path's fault and then collects the result. That order
 * matters, since a held request has nothing to wake it until its fault changes or the server
 * stops. The publication tests start their own server and inspect the returned documents.
 */
#include "releaseserver.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "seam/crypto/ed25519.h"
#include "seam/crypto/encoding.h"
#include "releaseserver/programchannel.h"

namespace releaseserver {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so faults, stored bytes and the request log start
// fresh. Rounds of a loop inside one test share them and have to reset what they depend on.
class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The tests count on these 13 bytes: "package" is the first 7 and " bytes" the other 6. Put
    // takes the path as given, so the key need not be a digest.
    server_->Put("objects/a", "package bytes");
    auto client = httpsclient::Client::New(server_->ClientOptions());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // std::launch::async is needed because a deferred task would make wait_for report deferred,
  // never timeout or ready. The URL is built in the capture, on the calling thread, so a test may
  // reset server_ while the request is running. The future's destructor waits for the task, which
  // keeps client_ alive for as long as it is used.
  std::future<errors::Result<httpsclient::Response>> Fetch(const std::string& path) {
    return std::async(std::launch::async, [this, url = server_->BaseURL() + "/" + path] {
      return client_->Get(context::Context::Background(), url, 1024);
    });
  }

  // Declared before client_, so the client is destroyed first. The pointer also lets a test stop
  // the server early with reset().
  std::unique_ptr<Server> server_;
  std::optional<httpsclient::Client> client_;
};

// A held body arrives only once the test lets it go; the request is logged
// once, and other paths are served meanwhile.
TEST_F(Held, BodyArrivesOnlyWhenLetGo) {
  // Three ways to end a hold, each of which has to wake the waiting request. A stall of 0 ms
  // neither holds nor delays, so after the replacement the stored bytes follow as usual.
  const std::vector<std::pair<const char*, std::function<void(Server&)>>> letGo = {
      {"fault cleared", [](Server& s) { s.ClearFault("objects/a"); }},
      {"all faults cleared", [](Server& s) { s.ClearFaults(); }},
      {"fault replaced", [](Server& s) { s.SetFault("objects/a", Fault::Stall(0ms)); }},
  };
  for (const auto& [name, release] : letGo) {
    SCOPED_TRACE(name);
    server_->ClearRequests();
    server_->SetFault("objects/a", Fault::Hold());
    auto answer = Fetch("objects/a");
    // Running into the timeout is the passing result here, so each round takes at least these 300
    // ms.
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "answered while held";
    // Nothing is stored at this path. Only the arrival of an answer counts, so its status is not
    // looked at.
    auto other = Fetch("objects/b");
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "another path waits for the held one";
    release(*server_);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto response = answer.get();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "package bytes");
    EXPECT_FALSE(response->body_error);
    // Requests returns a copy, so begin and end must come from this one vector. The log also has
    // the request for objects/b, which is why one path is counted and not the size.
    const auto requests = server_->Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "objects/a"), 1);
    // After the replacement case the stall is still set on the path.
    server_->ClearFaults();
  }
}

// The headers are not held: a client's limit on waiting for them passes.
TEST_F(Held, HeadersAreNotHeld) {
  auto options = server_->ClientOptions();
  options.response_header_timeout = 500ms;
  // With no limit on the whole request, the 500 ms header limit is the one set here that could end
  // it early.
  options.request_timeout = httpsclient::kNoRequestTimeout;
  auto client = httpsclient::Client::New(options);
  ASSERT_TRUE(client) << client.error().Message();
  server_->SetFault("objects/a", Fault::Hold());
  auto answer = std::async(std::launch::async, [&] {
    return client->Get(context::Context::Background(), server_->BaseURL() + "/objects/a", 1024);
  });
  // Waits three times the header limit. Had the headers been held too, the request would have
  // failed after about 500 ms and the future would be ready by now.
  ASSERT_EQ(answer.wait_for(1500ms), std::future_status::timeout);
  server_->ClearFaults();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto response = answer.get();
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, "package bytes");
}

// Held part of the way: the first bytes arrive at once, the rest only when
// let go.
TEST_F(Held, HoldAfterSendsTheFirstBytesAndHoldsTheRest) {
  // Lets the test read the body while the request is still running. Write runs during the request
  // and Got on the test thread, so both take the lock, and Got returns a copy.
  struct Collect final : httpsclient::BodySink {
    std::mutex mu;
    std::string got;
    errors::Result<void> Begin(const httpsclient::Response&) override { return errors::Ok(); }
    errors::Result<void> Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      got += bytes;
      return errors::Ok();
    }
    std::string Got() {
      std::lock_guard lock(mu);
      return got;
    }
  } sink;
  server_->SetFault("objects/a", Fault::HoldAfter(7));
  auto answer = std::async(std::launch::async, [&] {
    return client_->Do(context::Context::Background(),
                       {.url = server_->BaseURL() + "/objects/a", .max_body_bytes = 1024, .sink = &sink});
  });
  // Polls because the arrival time of the first bytes is unknown. The deadline turns a missing
  // body into a failed comparison below, not an endless loop.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sink.Got().size() < 7 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink.Got(), "package");
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "answered while held";
  // The second look, after the 300 ms wait, shows that none of the remaining 6 bytes slipped out
  // during the hold.
  EXPECT_EQ(sink.Got(), "package");
  server_->ClearFault("objects/a");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto response = answer.get();
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_FALSE(response->body_error);
  EXPECT_EQ(sink.Got(), "package bytes");
}

// The headers with status 200 have already gone out when the server stops, so the stop can only
// break the connection. The client may report that as a failed request or as a response with
// body_error; a response that looks complete fails the test.
TEST_F(Held, StoppingTheServerEndsAHeldBody) {
  server_->SetFault("objects/a", Fault::Hold());
  auto answer = Fetch("objects/a");
  ASSERT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  server_.reset();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the stop waits for no held body";
  auto response = answer.get();
  EXPECT_TRUE(!response || response->body_error) << "a cut body reads as whole";
}

// A pending path answers nothing until the test lets it go, and then what
// the path holds and its fault are by then (the bytes put meanwhile); the
// request is logged once. Stopping the server answers 503.
TEST_F(Held, PendingAnswersAsThePathIsOnceLetGo) {
  struct Case {
    const char* name;
    std::function<void(Server&)> release;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"fault cleared", [](Server& s) { s.ClearFault("objects/a"); }, 200, "new bytes"},
      {"all faults cleared", [](Server& s) { s.ClearFaults(); }, 200, "new bytes"},
      {"fault replaced", [](Server& s) { s.SetFault("objects/a", Fault::Status(503)); }, 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    // Puts the old bytes back, since the previous round left "new bytes" at the path.
    server_->Put("objects/a", "package bytes");
    server_->SetFault("objects/a", Fault::Pending());
    auto answer = Fetch("objects/a");
    // The log entry shows that the request has reached the server. Storing the new bytes before
    // that would prove nothing, as an ordinary request would return them too.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server_->Requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server_->Requests(), std::vector<std::string>{"objects/a"});
    auto other = Fetch("objects/b");
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "another path waits for the pending one";
    // Must come before the release: a request woken first could still answer with the old bytes.
    server_->Put("objects/a", "new bytes");
    c.release(*server_);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto response = answer.get();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.body);
    }
    const auto requests = server_->Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "objects/a"), 1);
    server_->ClearFaults();
  }
  server_->SetFault("objects/a", Fault::Pending());
  auto answer = Fetch("objects/a");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (server_->Requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  server_.reset();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the stop waits for a pending request";
  auto response = answer.get();
  EXPECT_TRUE(!response || response->status == 503);
}

// The fault a path has, as set.
TEST_F(Held, FaultOfAPath) {
  EXPECT_FALSE(server_->FaultOf("objects/a").has_value());
  server_->SetFault("objects/a", Fault::HoldAfter(7));
  // FaultOf returns a copy, so this value stays valid whatever is set or cleared later.
  const auto fault = server_->FaultOf("objects/a");
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->hold);
  EXPECT_EQ(fault->hold_after, 7u);
  EXPECT_FALSE(server_->FaultOf("objects/b").has_value());
  server_->ClearFault("objects/a");
  EXPECT_FALSE(server_->FaultOf("objects/a").has_value());
}

// The length faults: what the client receives for each.
TEST_F(Held, LengthFaults) {
  struct Case {
    const char* name;
    Fault fault;
    std::string body;            // what arrives
    bool cut;                    // the body ends in a read failure
    std::optional<std::string> length;  // the Content-Length header
  };
  // With 13 bytes stored, a length of 7 makes the client stop after "package" and take the body as
  // complete. A length of 100 delivers all 13 and then ends 87 short, which is a read failure that
  // keeps what arrived. A chunked body marks its own end, so it is whole without the header.
  std::vector<Case> cases = {
      {"shorter length", Fault::WrongLength(7), "package", false, "7"},
      {"longer length", Fault::WrongLength(100), "package bytes", true, "100"},
      {"no length", Fault::NoLength(), "package bytes", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fault of the round before, so nothing needs clearing in between.
    server_->SetFault("objects/a", c.fault);
    auto response = Fetch("objects/a").get();
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->body_error.has_value(), c.cut);
    EXPECT_EQ(response->HeaderValue("Content-Length"), c.length);
  }
}

// The program's channel carries the program's manifest form.
TEST(ProgramChannel, ManifestForm) {
  auto server = Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto key = SigningKey::Generate("program-test-v1");
  ASSERT_TRUE(key);
  ProgramRelease release;
  release.version = "1.5.0";
  // The second range has no variant and no upper version. The manifest must leave those keys out,
  // not write them as empty strings.
  release.compatibility = {{"workstation", "10.0.19041", "10.0.99999"}, {"", "10.0.17763", ""}};
  release.package = "twelve bytes";
  auto published = (*server)->Publish(ProgramPublication(*key, 4, {release}));
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->pointer_path, "channels/quorvantide-production.json");
  const PublishedPackage* pkg = published->Find("quorvantide", "1.5.0");
  ASSERT_NE(pkg, nullptr);
  // Compared as text, so the order of the keys and the absence of spaces count as well. The size
  // of 12 is the length of "twelve bytes". Key and digest are taken from the published object
  // because they follow from the package bytes.
  EXPECT_EQ(pkg->manifest_bytes,
            "{\"schemaVersion\":1,\"app\":\"quorvantide\",\"version\":\"1.5.0\",\"os\":\"windows\",\"arch\":\"amd64\","
            "\"compatibility\":[{\"variant\":\"workstation\",\"minVersion\":\"10.0.19041\",\"maxVersion\":\"10.0.99999\"},"
            "{\"minVersion\":\"10.0.17763\"}],"
            "\"releaseNotesURL\":\"https://www.ostrevale.com/quorvantide/releases/1.5.0\","
            "\"sourceCommit\":\"0123456789abcdef0123456789abcdef01234567\",\"size\":12,"
            "\"publishedAt\":\"2026-01-02T03:04:05Z\","
            "\"artifacts\":[{\"role\":\"bundle\",\"kind\":\"msi\",\"key\":\"" +
                pkg->object.key + "\",\"sha256\":\"" + pkg->object.sha256 + "\"}]}");
  EXPECT_EQ((*server)->Get(pkg->object.key), "twelve bytes");
}

}  // namespace
}  // namespace releaseserver

namespace releaseserver {
namespace {

// The package signature covers the bytes on the product channels and the
// 32-byte digest on the program's own; each verifies only in its own form.
TEST(PackageSignatureForm, CoversWhatThePublicationNames) {
  auto server = Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto key = SigningKey::Generate("release-test-v1");
  ASSERT_TRUE(key) << key.error().Message();
  const std::string package = "package bytes";
  // SHA-256 of "package bytes".
  const std::string digest = *crypto::DecodeHex("2e547448dcd0f2fcd9dbc386d33f1553369883451898177559bcf3e3b1083d16");
  struct Case {
    PackageSignature form;
    std::string covered;
    std::string other;
  };
  // The rows swap the two messages, so each signature is tried on both. The check that succeeds
  // shows key and signature are good, so the one that fails can only be due to the message.
  const Case cases[] = {
      {PackageSignature::kOverBytes, package, digest},
      {PackageSignature::kOverDigest, digest, package},
  };
  for (const Case& c : cases) {
    Publication pub;
    pub.signer = *key;
    pub.package_signature = c.form;
    pub.releases = {{.version = "1.2.0", .package = package}};
    auto published = (*server)->Publish(pub);
    ASSERT_TRUE(published) << published.error().Message();
    auto signature = crypto::DecodeHex(published->packages.at(0).signature_hex);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::VerifyEd25519(key->public_key, c.covered, *signature));
    EXPECT_FALSE(crypto::VerifyEd25519(key->public_key, c.other, *signature));
  }
}

}  // namespace
}  // namespace releaseserver
