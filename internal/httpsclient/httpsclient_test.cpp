/*
 * Exercises the HTTPS client against a real TLS server on the local machine, covering body limits,
 * redirects, time limits, cancellation, certificate checks and streaming to a sink. The fixture
 * starts the server before each test and gives its handlers gates, so a test can hold an exchange
 * at a chosen point and act once the server has reached it. Handlers run on the server's threads,
 * so what they share with the test body is atomic, behind a mutex or a gate. Failures are checked
 * through the error chain, where one error can match both a cause and a stage.
 */
#include "httpsclient/httpsclient.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "context/testing/fakes.h"
#include "testsupport/waits.h"
#include "tlsfixture/tlsfixture.h"

namespace {

using namespace std::chrono_literals;

// Holds stalling handlers until the test releases them.
class Gate {
 public:
  // Blocks with no bound of its own: a handler parked here returns once Open has run. If the gate
  // is already open, the predicate lets it pass without sleeping.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Gives up after timeout, so that a test fails instead of hanging.
  void WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The result is dropped, so the caller goes on alike after an opening and after a timeout. A
    // helper thread therefore still reaches its cancel or clock step, and the test's own checks
    // report the failure.
    cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  // Works as a one-way latch: nothing closes the gate again, and a second call changes nothing.
  void Open() {
    {
      // The flag changes under the mutex so that a waiter cannot test it, find it false and then
      // miss the notification before it sleeps.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// The framework builds a new fixture object for each test, so the gates start closed and the hit
// count starts at zero.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tlsfixture::Server::Start([this](httplib::Server& s) {
      s.Get("/body", [](const httplib::Request& req, httplib::Response& r) {
        // The query sets the body size, so /body?n=11 answers with eleven bytes of 'x'.
        std::size_t n = std::stoul(req.get_param_value("n"));
        r.set_content(std::string(n, 'x'), "application/octet-stream");
      });
      s.Get("/redirect", [](const httplib::Request&, httplib::Response& r) {
        r.status = 302;
        r.set_header("Location", "/target");
      });
      s.Get("/target", [this](const httplib::Request&, httplib::Response& r) {
        ++target_hits_;
        r.set_content("target", "text/plain");
      });
      s.Get("/status", [](const httplib::Request& req, httplib::Response& r) {
        r.status = std::stoi(req.get_param_value("code"));
        r.set_content("failure body", "text/plain");
      });
      s.Get("/echo-headers", [this](const httplib::Request& req, httplib::Response& r) {
        // The handler writes these fields on a server thread while the test reads them on its own.
        std::lock_guard lock(mu_);
        // Each request replaces the names of the one before, so the list describes the latest
        // request alone.
        seen_headers_.clear();
        for (const auto& [name, value] : req.headers) seen_headers_.push_back(name);
        seen_method_ = req.method;
        r.set_content("ok", "text/plain");
        r.set_header("X-Answer", "42");
      });
      s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& r) {
        // Announces the request before parking. In the other order a test waiting on
        // headers_asked_ would see nothing until gate_ opened.
        headers_asked_.Open();
        gate_.Wait();
        r.set_content("late", "text/plain");
      });
      s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& r) {
        // The provider is called again for each further piece, with offset counting the body bytes
        // so far. The first call has offset 0 and sends five bytes; the next has offset 5, reports
        // that more was asked for and parks on gate_.
        r.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write("first", 5);
            first_sent_.Open();
            return true;
          }
          rest_asked_.Open();
          gate_.Wait();
          sink.done();
          return true;
        });
      });
    });
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use server_
    // without checking it.
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // The order matters: opening gate_ first lets parked handlers return before the server goes
  // away. The explicit reset matters too, because server_ is declared before the gates and would
  // otherwise be destroyed after them, while handlers still refer to them.
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }

  // Needs a running server, since it copies that server's CA. The five-second limit ends a stall
  // that a test failed to end by other means.
  httpsclient::Options Trusting() const {
    httpsclient::Options options;
    options.extra_ca_pem = server_->certificates().ca_cert_pem;
    options.request_timeout = 5s;
    return options;
  }

  // Uses EXPECT because the framework's fatal ASSERT returns void and cannot stand in a function
  // with a result. The options come by value, so a test can alter its copy and build another
  // client.
  httpsclient::Client MakeClient(httpsclient::Options options) {
    auto client = httpsclient::Client::New(std::move(options));
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  std::string URL(const std::string& path) const { return server_->BaseURL() + path; }

  std::unique_ptr<tlsfixture::Server> server_;
  Gate gate_;
  Gate headers_asked_;  // opened once /stall-headers has its request
  Gate first_sent_;     // opened once /stall-body has sent its first chunk
  Gate rest_asked_;     // opened once /stall-body is asked for what follows it
  std::atomic<int> target_hits_{0};
  std::mutex mu_;  // guards seen_headers_, seen_method_
  std::vector<std::string> seen_headers_;
  std::string seen_method_;
  // Has no deadline and is not canceled, so tests that pass it directly depend on the client's own
  // limits.
  context::Context ctx_ = context::Context::Background();
};

TEST_F(HttpsClientTest, ReadsABodyWithinTheLimit) {
  auto client = MakeClient(Trusting());
  // The sizes sit on both sides of the limit: 10 bytes fit a limit of 10 and 11 do not, and
  // 1048576 bytes exceed a limit of 1048575 by one. The last case overshoots by 2 MiB, far more
  // than one block.
  struct Case {
    std::size_t size, limit;
    bool too_large;
  } cases[] = {
      {0, 0, false},          {10, 10, false},         {11, 10, true},
      {65536, 65536, false},  {65537, 65536, true},    {1 << 20, (1 << 20) - 1, true},
      {3 << 20, 1 << 20, true},
  };
  for (const auto& c : cases) {
    auto response = client.Get(ctx_, URL("/body?n=" + std::to_string(c.size)), c.limit);
    // An oversized body still yields a Response, because the status and headers had arrived; the
    // excess shows in body_error.
    ASSERT_TRUE(response) << c.size << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200);
    if (c.too_large) {
      ASSERT_TRUE(response->body_error) << c.size;
      EXPECT_TRUE(errors::Is(*response->body_error, httpsclient::ErrBodyTooLarge));
      EXPECT_FALSE(errors::Is(*response->body_error, httpsclient::ErrBodyRead));
      // The bytes up to the limit are kept: 11 bytes against a limit of 10 leave exactly 10.
      EXPECT_EQ(response->body.size(), c.limit);
    } else {
      // The message operands are evaluated only when the check fails, so an empty body_error is
      // not dereferenced on success.
      EXPECT_FALSE(response->body_error) << c.size << ": " << response->body_error->Message();
      EXPECT_EQ(response->body, std::string(c.size, 'x'));
    }
  }
}

TEST_F(HttpsClientTest, ARedirectIsReturnedNotFollowed) {
  auto client = MakeClient(Trusting());
  auto response = client.Get(ctx_, URL("/redirect"), 1024);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  // The server wrote "Location"; the lower-case lookup also checks that case is ignored.
  EXPECT_EQ(response->HeaderValue("location"), "/target");
  // Following the redirect would have raised this to 1 and turned the status into 200.
  EXPECT_EQ(target_hits_.load(), 0);
}

TEST_F(HttpsClientTest, AnyStatusComesBackWithItsBody) {
  auto client = MakeClient(Trusting());
  for (int code : {204, 404, 500, 503}) {
    auto response = client.Get(ctx_, URL("/status?code=" + std::to_string(code)), 1024);
    // An HTTP failure is not an error of the call: even 500 gives a result, and the caller has to
    // look at the status.
    ASSERT_TRUE(response) << code;
    EXPECT_EQ(response->status, code);
  }
}

TEST_F(HttpsClientTest, SendsNoHeadersOfItsOwn) {
  auto client = MakeClient(Trusting());
  ASSERT_TRUE(client.Get(ctx_, URL("/echo-headers"), 1024));
  std::vector<std::string> sent;
  {
    // The lock ends with this block. Held across the Head call below, it would stall the handler,
    // which takes the same mutex before it answers.
    std::lock_guard lock(mu_);
    for (const auto& name : seen_headers_) {
      // The server library adds its own pseudo headers for the peer.
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        sent.push_back(name);
      }
    }
  }
  // An exact match, so the Accept header that libcurl adds by default would fail it as well.
  EXPECT_EQ(sent, std::vector<std::string>{"Host"});

  auto head = client.Head(ctx_, URL("/echo-headers"));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  // The handler sets the body "ok" for this path, but a HEAD answer carries headers without the
  // body, and that is not a read failure.
  EXPECT_TRUE(head->body.empty());
  EXPECT_FALSE(head->body_error);
  EXPECT_EQ(head->HeaderValue("X-ANSWER"), "42");
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_method_, "HEAD");
}

TEST_F(HttpsClientTest, TheCallersDeadlineEndsAStalledRequest) {
  auto client = MakeClient(Trusting());
  // 200 ms is well below the client's own 5 s, so the caller's deadline is the limit that falls
  // first.
  auto [ctx, cancel] = context::WithTimeout(ctx_, 200ms);
  auto response = client.Get(ctx, URL("/stall-headers"), 1024);
  cancel();
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), context::DeadlineExceeded)) << response.error().Message();
  // The chain holds both the cause and the stage: the deadline passed, and it did so before any
  // response arrived.
  EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrTransport));
}

TEST_F(HttpsClientTest, TheRequestTimeLimitEndsAStall) {
  auto options = Trusting();
  // The handler stays parked until TearDown, so this limit is what ends the request. The caller's
  // context has none.
  options.request_timeout = 800ms;
  auto client = MakeClient(options);
  auto before = client.Get(ctx_, URL("/stall-headers"), 1024);
  ASSERT_FALSE(before);
  EXPECT_TRUE(errors::Is(before.error(), httpsclient::ErrTimeout)) << before.error().Message();
  EXPECT_TRUE(errors::Is(before.error(), httpsclient::ErrTransport));

  // Once the headers are in, a stall is a failure to read the body. The
  // limit covers the connection too, so it is long enough for a loaded
  // machine's handshake to finish first.
  options.request_timeout = 5s;
  auto slower = MakeClient(options);
  auto during = slower.Get(ctx_, URL("/stall-body"), 1024);
  // The same kind of timeout now gives a Response, because the status and headers came in before
  // the stall; the error moves to body_error.
  ASSERT_TRUE(during) << during.error().Message();
  EXPECT_EQ(during->status, 200);
  ASSERT_TRUE(during->body_error);
  EXPECT_TRUE(errors::Is(*during->body_error, httpsclient::ErrBodyRead));
  EXPECT_TRUE(errors::Is(*during->body_error, httpsclient::ErrTimeout));
  EXPECT_FALSE(errors::Is(*during->body_error, httpsclient::ErrBodyTooLarge));
}

TEST_F(HttpsClientTest, CancellationEndsARequestAtOnce) {
  auto client = MakeClient(Trusting());
  for (const char* path : {"/stall-headers", "/stall-body"}) {
    auto [ctx, cancel] = context::WithCancel(ctx_);
    bool body = std::string(path) == "/stall-body";
    // The thread id is taken in the capture list, which runs on the thread making the request.
    // Inside the lambda it would name the canceller instead.
    std::thread canceller([this, body, cancel = cancel, client_thread = ::gettid()] {
      if (!body) {
        // Once the server has the request.
        headers_asked_.WaitFor(1min);
      } else {
        // Once the client has the headers and the first chunk: the server
        // has sent them, the client has read them off its socket and waits
        // for more.
        rest_asked_.WaitFor(1min);
        // Canceling earlier could catch the client before it had read the chunk, and the check for
        // "first" below would then depend on timing.
        EXPECT_TRUE(testsupport::WaitUntil([&] {
          return testsupport::TcpQueuesEmpty(server_->port()) && testsupport::Blocked(client_thread);
        }));
      }
      // Runs even when a wait above gave up, so the request is ended in that case too.
      cancel();
    });
    auto response = client.Get(ctx, URL(path), 1024);
    // Joined before the assertions, since a failed ASSERT leaves the function and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    if (!body) {
      ASSERT_FALSE(response);
      EXPECT_TRUE(errors::Is(response.error(), context::Canceled)) << response.error().Message();
    } else {
      ASSERT_TRUE(response);
      ASSERT_TRUE(response->body_error);
      EXPECT_TRUE(errors::Is(*response->body_error, context::Canceled));
      EXPECT_TRUE(errors::Is(*response->body_error, httpsclient::ErrBodyRead));
      EXPECT_EQ(response->body, "first");
    }
  }
  // A context that ended before the call sends nothing.
  auto [done, cancel] = context::WithCancel(ctx_);
  cancel();
  // This path answers at once with a 302, so an error here comes from the ended context and not
  // from a stall.
  auto response = client.Get(done, URL("/redirect"), 1024);
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), context::Canceled));
}

TEST_F(HttpsClientTest, ADeadlineOnAnInjectedClockCounts) {
  auto client = MakeClient(Trusting());
  auto clock = std::make_shared<context::testing::FakeClock>();
  auto base = context::Context::WithClock(clock);
  // The ten seconds count on the fake clock. In real time the client's 5 s limit would come first
  // and give ErrTimeout instead.
  auto [ctx, cancel] = context::WithTimeout(base, 10s);
  // Past the deadline only once the server has the request.
  std::thread mover([this, clock] {
    headers_asked_.WaitFor(1min);
    // Moves from 0 to 11 seconds past the start in one step, beyond the 10 s deadline, without any
    // real waiting.
    clock->Advance(11s);
  });
  auto response = client.Get(ctx, URL("/stall-headers"), 1024);
  mover.join();
  cancel();
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), context::DeadlineExceeded)) << response.error().Message();
}

TEST_F(HttpsClientTest, AnUntrustedServerIsRefused) {
  // With no extra CA, the generated certificate has nothing in the system store to vouch for it.
  httpsclient::Options system_only;
  system_only.request_timeout = 5s;
  auto other_ca = tlsfixture::MakeCertificates();
  ASSERT_TRUE(other_ca);
  httpsclient::Options wrong_ca = system_only;
  // A well-formed CA that did not sign this server's certificate: adding a CA must not make other
  // issuers acceptable.
  wrong_ca.extra_ca_pem = other_ca->ca_cert_pem;
  for (const auto& options : {system_only, wrong_ca}) {
    auto client = MakeClient(options);
    auto response = client.Get(ctx_, URL("/body?n=1"), 1024);
    ASSERT_FALSE(response);
    EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrCertificate)) << response.error().Message();
    EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrTransport));
  }
}

TEST_F(HttpsClientTest, TheCertificateMustNameTheHostAndBeCurrent) {
  struct Case {
    const char* name;
    tlsfixture::CertificateOptions certs;
  } cases[] = {
      {"other address", {{}, {"127.0.0.2"}, false}},
      {"expired", {{"localhost"}, {"127.0.0.1"}, true}},
  };
  for (const auto& c : cases) {
    auto certs = tlsfixture::MakeCertificates(c.certs);
    ASSERT_TRUE(certs);
    auto server = tlsfixture::Server::Start(
        [](httplib::Server& s) {
          s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
        },
        *certs);
    ASSERT_TRUE(server);
    httpsclient::Options options;
    // The issuing CA is trusted here, so a refusal must come from the name or the dates and not
    // from an unknown issuer.
    options.extra_ca_pem = certs->ca_cert_pem;
    auto client = MakeClient(options);
    auto response = client.Get(ctx_, (*server)->BaseURL() + "/", 1024);
    ASSERT_FALSE(response) << c.name;
    EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrCertificate)) << c.name << ": " << response.error().Message();
  }
  // The same server is fine by its DNS name.
  auto client = MakeClient(Trusting());
  // Same server and port, addressed by name, so the match is made on the certificate's DNS entry.
  auto by_name = client.Get(ctx_, "https://localhost:" + std::to_string(server_->port()) + "/body?n=2", 16);
  ASSERT_TRUE(by_name) << by_name.error().Message();
  EXPECT_EQ(by_name->body, "xx");
}

// One client's requests share its trust store: what one request met
// neither widens nor narrows what the next one trusts, in any order.
TEST_F(HttpsClientTest, RequestsOfOneClientKeepTheSameTrust) {
  auto other_certs = tlsfixture::MakeCertificates();
  ASSERT_TRUE(other_certs);
  auto other = tlsfixture::Server::Start(
      [](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("other", "text/plain"); });
      },
      *other_certs);
  ASSERT_TRUE(other);
  auto expired_certs = tlsfixture::MakeCertificates({{"localhost"}, {"127.0.0.1"}, true});
  ASSERT_TRUE(expired_certs);
  auto expired = tlsfixture::Server::Start(
      [](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("expired", "text/plain"); });
      },
      *expired_certs);
  ASSERT_TRUE(expired);
  // Trusts the main server's CA and the expired server's CA, not the other's.
  httpsclient::Options options = Trusting();
  // The newline keeps the two PEM blocks apart; the option accepts several certificates in one
  // string. With this CA trusted, the third server can be refused only for its expired
  // certificate.
  options.extra_ca_pem += "\n" + expired_certs->ca_cert_pem;
  const std::string trusted = URL("/body?n=2"), untrusted = (*other)->BaseURL() + "/",
                    stale = (*expired)->BaseURL() + "/";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> requests;  // address, accepted
  } cases[] = {
      {"trusted first", {{trusted, true}, {untrusted, false}, {stale, false}, {trusted, true}}},
      {"refused first", {{untrusted, false}, {trusted, true}, {untrusted, false}}},
      {"expired first", {{stale, false}, {stale, false}, {trusted, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that the listed order starts without anything left from
    // earlier requests.
    auto client = MakeClient(options);
    for (const auto& [url, accepted] : c.requests) {
      auto response = client.Get(ctx_, url, 1024);
      if (accepted) {
        ASSERT_TRUE(response) << url << ": " << response.error().Message();
        EXPECT_EQ(response->body, "xx");
        continue;
      }
      // In "refused first" the third request repeats the first after a success, which shows that
      // an accepted server does not open the way for an untrusted one.
      ASSERT_FALSE(response) << url;
      EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrCertificate)) << response.error().Message();
    }
  }
}

TEST_F(HttpsClientTest, ExtraCAFromAFile) {
  std::string path = ::testing::TempDir() + "/extra-ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before New reads it.
  std::ofstream(path) << server_->certificates().ca_cert_pem;
  httpsclient::Options options;
  // The PEM string stays empty, so the trust in this server comes from the file alone.
  options.extra_ca_file = path;
  auto client = MakeClient(options);
  auto response = client.Get(ctx_, URL("/body?n=3"), 16);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);

  options.extra_ca_file = path + ".absent";
  // A missing file fails New itself, as does text without a certificate below, so the mistake
  // shows before any request.
  EXPECT_FALSE(httpsclient::Client::New(options));
  httpsclient::Options garbage;
  garbage.extra_ca_pem = "not a certificate";
  EXPECT_FALSE(httpsclient::Client::New(garbage));
}

TEST_F(HttpsClientTest, RequestsThatCannotBeBuilt) {
  httpsclient::Options https_only = Trusting();
  https_only.allow_plain_http = false;
  auto strict = MakeClient(https_only);
  auto lenient = MakeClient(Trusting());
  struct Case {
    // Points to one of the two clients above, which outlive the table.
    const httpsclient::Client* client;
    std::string url;
  } cases[] = {
      {&lenient, "not an address"}, {&lenient, "/relative/path"},           {&lenient, "ftp://127.0.0.1/x"},
      {&lenient, "file:///etc/passwd"}, {&strict, "http://127.0.0.1:1/x"},   {&lenient, ""},
  };
  for (const auto& c : cases) {
    auto response = c.client->Get(ctx_, c.url, 16);
    ASSERT_FALSE(response) << c.url;
    // The plain http address must fail here as well: the strict client turns it down for its
    // scheme, where an attempt to connect would have given ErrTransport.
    EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrBadRequest)) << c.url << ": " << response.error().Message();
  }
}

TEST_F(HttpsClientTest, ARefusedConnectionIsATransportFailure) {
  auto client = MakeClient(Trusting());
  // Read before the reset, because server_ is null afterwards and URL() could not be used either.
  int port = server_->port();
  server_.reset();  // nothing listens there now
  auto response = client.Get(ctx_, "https://127.0.0.1:" + std::to_string(port) + "/", 16);
  ASSERT_FALSE(response);
  EXPECT_TRUE(errors::Is(response.error(), httpsclient::ErrTransport));
  // The three kinds stay distinct: a refused connection is neither a certificate problem nor a
  // badly formed request.
  EXPECT_FALSE(errors::Is(response.error(), httpsclient::ErrCertificate));
  EXPECT_FALSE(errors::Is(response.error(), httpsclient::ErrBadRequest));
}

TEST_F(HttpsClientTest, OneClientServesConcurrentRequests) {
  auto client = MakeClient(Trusting());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto response = client.Get(ctx_, URL("/body?n=" + std::to_string(1000 + i)), 4096);
      // Each request asks for a different size, 1000 to 1005 bytes, so a body handed to the wrong
      // request would not be counted.
      if (response && response->status == 200 && response->body.size() == 1000u + i) ++ok;
    });
  }
  // The threads use client, ok and the fixture by reference, so they must finish before the count
  // is read and the locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

}  // namespace

namespace {

// Keeps what a streamed body delivered; can refuse the head or a chunk.
class RecordingSink final : public httpsclient::BodySink {
 public:
  std::optional<errors::Error> refuseHead;
  std::optional<errors::Error> refuseAfterBytes;
  // Compared with the running total, and has an effect only when refuseAfterBytes is set.
  std::size_t refuseAt = 0;
  int status = 0;
  std::string bytes;
  std::size_t largestWrite = 0;

  // Records the status before it decides on a refusal, so a test can check what the sink saw even
  // when it turned the head down.
  errors::Result<void> Begin(const httpsclient::Response& head) override {
    status = head.status;
    EXPECT_TRUE(head.body.empty());
    if (refuseHead) return *refuseHead;
    return errors::Ok();
  }
  errors::Result<void> Write(std::string_view chunk) override {
    bytes.append(chunk);
    largestWrite = std::max(largestWrite, chunk.size());
    // Checked after the append, so the refused chunk is part of bytes. With refuseAt 1, a first
    // chunk of 1000 bytes gives 1000 >= 1 and ends the transfer at once.
    if (refuseAfterBytes && bytes.size() >= refuseAt) return *refuseAfterBytes;
    return errors::Ok();
  }
};

TEST_F(HttpsClientTest, StreamedBodyGoesToTheSinkWhoseRefusalEndsTheTransfer) {
  auto client = MakeClient(Trusting());
  const errors::Error stop = errors::New("stop here");
  struct Case {
    const char* name;
    std::string path;
    bool refuseHead;
    std::size_t refuseAt;  // 0: never
    // Compared only in the case without a refusal; after a refusal mid-body the total depends on
    // how large the first chunk was.
    std::size_t delivered;
    int status;
  };
  for (const Case& c : {Case{"whole body", "/body?n=300000", false, 0, 300000, 200},
                        Case{"head refused", "/body?n=300000", true, 0, 0, 200},
                        Case{"refused mid-body", "/body?n=300000", false, 1, 0, 200},
                        Case{"redirect answer reaches the sink", "/redirect", true, 0, 0, 302}}) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    if (c.refuseHead) sink.refuseHead = stop;
    if (c.refuseAt > 0) {
      sink.refuseAfterBytes = stop;
      sink.refuseAt = c.refuseAt;
    }
    // The limit of 0 would reject any non-empty body held in memory. With a sink it does not
    // apply, and all 300000 bytes get through.
    auto response = client.Do(ctx_, httpsclient::Request{httpsclient::Method::kGet, URL(c.path), 0, &sink});
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(sink.status, c.status);
    EXPECT_EQ(response->url, URL(c.path));
    EXPECT_TRUE(response->body.empty());
    if (c.refuseHead || c.refuseAt > 0) {
      ASSERT_TRUE(response->body_error);
      // Compared for equality and not through the chain: the sink's error must come back
      // unchanged.
      EXPECT_EQ(*response->body_error, stop);
      EXPECT_LT(sink.bytes.size(), 300000u);
    } else {
      EXPECT_FALSE(response->body_error);
      EXPECT_EQ(sink.bytes.size(), c.delivered);
    }
  }
  EXPECT_EQ(target_hits_, 0);
}

// The receive block size bounds what one Write of a sink gets.
TEST_F(HttpsClientTest, TheReceiveBlockSizeBoundsEachWrite) {
  // 300000 bytes need at least 293 writes with blocks of 1024 and at least 5 with blocks of 65536.
  for (std::size_t block : {std::size_t{1024}, std::size_t{65536}}) {
    SCOPED_TRACE(block);
    auto options = Trusting();
    options.receive_buffer_bytes = block;
    auto client = MakeClient(options);
    RecordingSink sink;
    auto response = client.Do(ctx_, httpsclient::Request{httpsclient::Method::kGet, URL("/body?n=300000"), 0, &sink});
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_FALSE(response->body_error);
    EXPECT_EQ(sink.bytes.size(), 300000u);
    // An upper bound only, since a single Write may well bring less than a full block.
    EXPECT_LE(sink.largestWrite, block);
  }
}

TEST_F(HttpsClientTest, ResponseHeaderLimitWithoutOverallLimit) {
  auto options = Trusting();
  options.request_timeout = httpsclient::kNoRequestTimeout;
  // With the overall limit off, this is what ends the first request, whose headers do not come.
  options.response_header_timeout = 300ms;
  // Set explicitly because zero would fall back to request_timeout, which here means no limit.
  options.connect_timeout = 5s;
  options.tcp_keepalive = 30s;
  auto client = MakeClient(options);
  auto late = client.Get(ctx_, URL("/stall-headers"), 100);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), httpsclient::ErrTimeout));
  EXPECT_TRUE(errors::Is(late.error(), httpsclient::ErrTransport));
  // Once the headers are in, only the caller's context bounds the body
  // (long enough for a loaded machine to set up the connection).
  auto [ctx, cancel] = context::WithTimeout(ctx_, 3s);
  // The body stalls for far longer than 300 ms, so the DeadlineExceeded below also shows that the
  // header limit stops counting once the headers are complete.
  auto slow = client.Get(ctx, URL("/stall-body"), 100);
  cancel();
  ASSERT_TRUE(slow) << slow.error().Message();
  ASSERT_TRUE(slow->body_error);
  EXPECT_TRUE(errors::Is(*slow->body_error, context::DeadlineExceeded));
  // The chunk received before the deadline is kept alongside the error.
  EXPECT_EQ(slow->body, "first");
}

}  // namespace
