#include "productcatalog/gateways.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "productcatalog/testing/fixtures.h"
#include "productcatalog/testing/service_fixtures.h"
#include "tlsfixture/tlsfixture.h"

namespace productcatalog {
namespace {

namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::Json;

constexpr const char* kGatewayVersion = "1.0.0";

// Stands in for the browser. OpenURL is const, so the mutex and the list are mutable.
class RecordingOpener final : public URLOpener {
 public:
  errors::Result<void> OpenURL(const std::string& address) const override {
    std::lock_guard lock(mu_);
    // The address is recorded before fail_ is looked at, so a failed attempt is in the list too.
    // OpenFailures counts on that in its last check.
    opened_.push_back(address);
    if (fail_) return errors::New("no browser");
    return errors::Ok();
  }
  // Returns a copy made under the lock, so a caller can go through it while the opener is still in
  // use.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Tests set this between Open calls and reset it afterwards, since the fixture shares one opener
  // among the gateways of a test.
  bool fail_ = false;

 private:
  mutable std::mutex mu_;  // guards opened_
  mutable std::vector<std::string> opened_;
};

// A catalog with the products the gateway tests ask about: zevko offering a
// managed uninstall it is not allowed, saxel with every capability, a
// coming-soon corvinel, and "newer", which needs a newer program.
Json GatewayCatalog() {
  Json catalog = pct::ValidCatalog(1);
  // The edits go by position: the fixture catalog has zevko at index 0 and saxel at index 1.
  Json& zevko = catalog["products"][0];
  zevko["required_capabilities"] = Json::array({"install", "launch", "update", "uninstall"});
  // The catalog offers this uninstall, but zevko's entry in the default local registry has only
  // install, launch and update. An offer in the catalog must not be enough.
  zevko["actions"].push_back(Json{{"id", "remove"}, {"kind", "managed"}, {"capability", "uninstall"}, {"label", "Remove"}});
  // The explicit port is kept in the address on purpose: the HEAD request and the browser are
  // expected to get it exactly as written, with ":443".
  zevko["actions"].push_back(Json{{"id", "help"},
                                  {"kind", "external"},
                                  {"purpose", "support"},
                                  {"destination", "https://ostrevale.com:443/support"},
                                  {"label", "Help"}});
  Json& saxel = catalog["products"][1];
  saxel["required_capabilities"] = Json::array({"install", "launch", "update", "uninstall"});
  saxel["actions"].push_back(Json{{"id", "remove"}, {"kind", "managed"}, {"capability", "uninstall"}, {"label", "Remove"}});
  // The id "refresh" differs from the capability "update", so a test can tell whether a lookup by
  // id gives back the capability or just the id.
  saxel["actions"].push_back(Json{{"id", "refresh"}, {"kind", "managed"}, {"capability", "update"}, {"label", "Update"}});
  Json corvinel = pct::Product("corvinel");
  corvinel["lifecycle"] = "coming-soon";
  // Appending may move the array's elements, so the references zevko and saxel must not be used
  // from here on.
  catalog["products"].push_back(corvinel);
  // Asks for program version 9.0.0, while the tests run as kGatewayVersion, 1.0.0.
  catalog["products"].push_back(pct::Product("newer", "9.0.0"));
  return catalog;
}

// Gives each test a loaded Service, a recording opener and a recorded HEAD step. Each test gets
// its own fixture object, so the lists start empty.
class GatewaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<const Store>(folder_.path(), kGatewayVersion, "ostrevale.com");
    // The catalog has to be in the store before Load runs below, because the Service is given no
    // other catalog by this fixture.
    auto accepted = store->Accept(CandidateFor(testing::Build(GatewayCatalog(), {}), kGatewayVersion));
    ASSERT_TRUE(accepted) << accepted.error().Message();
    service_ = std::make_shared<Service>(store, nullptr, false);
    service_->Load();
  }

  // A gateway whose HEAD requests are recorded and answered by head_result_.
  std::shared_ptr<ExternalDestinationGateway> Gateway(std::shared_ptr<Service> service) {
    // The lambda keeps a plain pointer to the fixture, so a gateway made here must not outlive the
    // test.
    return std::make_shared<ExternalDestinationGateway>(
        std::move(service), opener_, [this](const context::Context&, const std::string& url) -> errors::Result<void> {
          std::lock_guard lock(mu_);
          // Recorded whatever the answer will be; an empty list therefore means that the gateway
          // refused before sending anything.
          heads_.push_back(url);
          return head_result_;
        });
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  // Declared first and so destroyed last: the folder outlives service_, whose store was built on
  // its path.
  testing::TempFolder folder_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::mutex mu_;  // guards heads_ and head_result_
  std::vector<std::string> heads_;
  errors::Result<void> head_result_ = errors::Ok();
};

const DestinationResult kOpened{true, false, ""};
// The same value is expected for an unknown product, a failed HEAD request and a failed browser
// alike. A test that cares about the cause has to check heads() and opened() as well.
const DestinationResult kFailed{false, true, "This destination is unavailable. Try again."};

// Only an external action found under the named product may lead to a request. The result, the
// HEAD list and the opener's list are checked together in each case.
TEST_F(GatewaysTest, OpenOnlyExternalActionsOfTheCatalog) {
  struct Case {
    const char* name;
    std::string product, action;
    std::string destination;  // empty: nothing is sent or opened
  };
  // "help" was added to zevko alone, so asking for it under saxel shows that an action is looked
  // up within its product and not across the catalog.
  const Case cases[] = {
      {"an external action", "zevko", "learn", "https://www.ostrevale.com/zevko"},
      {"the maker's domain itself with port 443", "zevko", "help", "https://ostrevale.com:443/support"},
      {"a managed action", "zevko", "install", ""},
      {"an unknown action", "zevko", "nothing", ""},
      {"an unknown product", "absent", "learn", ""},
      {"another product's action", "saxel", "help", ""},
  };
  auto gateway = Gateway(service_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heads_.clear();
    // The opener's list grows over the whole loop, so a refusal is shown by an unchanged length
    // and not by an empty list.
    std::size_t opened_before = opener_->opened().size();
    DestinationResult result = gateway->Open(context::Context::Background(), c.product, c.action);
    if (c.destination.empty()) {
      EXPECT_EQ(result, kFailed);
      EXPECT_TRUE(heads().empty());
      EXPECT_EQ(opener_->opened().size(), opened_before);
    } else {
      EXPECT_EQ(result, kOpened);
      // Exactly one HEAD request is expected, and it carries the same address that the browser
      // gets.
      EXPECT_EQ(heads(), std::vector<std::string>{c.destination});
      EXPECT_EQ(opener_->opened().back(), c.destination);
    }
  }
}

// Each block breaks one thing and expects the same failed result. The blocks share the fixture's
// opener, so they restore what they changed, and the last line counts addresses over all of them.
TEST_F(GatewaysTest, OpenFailures) {
  {
    SCOPED_TRACE("no answer to the HEAD request");
    head_result_ = errors::New("timed out");
    EXPECT_EQ(Gateway(service_)->Open(context::Context::Background(), "zevko", "learn"), kFailed);
    // The HEAD request comes first: without an answer to it the browser is not asked at all.
    EXPECT_TRUE(opener_->opened().empty());
    // Put back so that the next blocks fail for their own reason and not for this one.
    head_result_ = errors::Ok();
  }
  {
    SCOPED_TRACE("the browser fails");
    opener_->fail_ = true;
    EXPECT_EQ(Gateway(service_)->Open(context::Context::Background(), "zevko", "learn"), kFailed);
    opener_->fail_ = false;
  }
  {
    SCOPED_TRACE("a gateway without its parts");
    // Each of these three lacks one part, given as null, while the other two work. Open must
    // report the ordinary failure and not call through the null part.
    ExternalDestinationGateway no_head(service_, opener_, nullptr);
    ExternalDestinationGateway no_opener(service_, nullptr, [](const context::Context&, const std::string&) {
      return errors::Result<void>(errors::Ok());
    });
    ExternalDestinationGateway no_service(nullptr, opener_, [](const context::Context&, const std::string&) {
      return errors::Result<void>(errors::Ok());
    });
    for (auto* g : {&no_head, &no_opener, &no_service}) {
      EXPECT_EQ(g->Open(context::Context::Background(), "zevko", "learn"), kFailed);
    }
  }
  {
    SCOPED_TRACE("a catalog service still loading");
    // This service has no store, so calling Load gives it no catalog to look "zevko" up in.
    auto loading = std::make_shared<Service>(nullptr, nullptr, false);
    loading->Load();
    EXPECT_EQ(Gateway(loading)->Open(context::Context::Background(), "zevko", "learn"), kFailed);
  }
  {
    // The same stored catalog read under another maker's domain: the
    // address is tested again and refused before anything is sent.
    SCOPED_TRACE("an address the approved-address test refuses now");
    auto other = std::make_shared<Service>(
        std::make_shared<const Store>(folder_.path(), kGatewayVersion, "example.com"), nullptr, false);
    // Makes sure the catalog itself was read. Otherwise the failure below could come from a
    // missing catalog instead of the refused address.
    ASSERT_EQ(other->Load().State, "ready");
    heads_.clear();
    EXPECT_EQ(Gateway(other)->Open(context::Context::Background(), "zevko", "learn"), kFailed);
    EXPECT_TRUE(heads().empty());
  }
  // The one address allowed here comes from the block where the browser fails, since the opener
  // records before it fails. A second would mean that another block reached the browser.
  EXPECT_TRUE(opener_->opened().size() <= 1);
}

// The host must be the maker's domain or end in a dot and that domain, the scheme must be https,
// and the port must be absent, empty or 443.
TEST(ApprovedMakerURL, Addresses) {
  struct Case {
    const char* address;
    bool approved;
  };
  // Two refused hosts contain the domain's text: "notostrevale.com" ends with it but has no dot
  // before it, and "ostrevale.com.evil.example" only starts with it. An "@" is refused even with
  // no user name in front of it.
  const Case cases[] = {
      {"https://ostrevale.com/x", true},
      {"https://www.ostrevale.com/x?q#f", true},
      {"HTTPS://WWW.Ostrevale.COM/x", true},
      {"https://www.ostrevale.com:443/x", true},
      {"https://www.ostrevale.com:/x", true},
      {"https://notostrevale.com/x", false},
      {"http://www.ostrevale.com/x", false},
      {"https://www.ostrevale.com:8443/x", false},
      {"https://user@www.ostrevale.com/x", false},
      {"https://@www.ostrevale.com/x", false},
      {"https:///x", false},
      {"https://[::1]/x", false},
      {"https://ostrevale.com.evil.example/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvedMakerURL(c.address, "ostrevale.com"), c.approved) << c.address;
  }
}

// The program's sender against a real HTTPS server: any status is an
// answer and the catalog's address is what the browser gets, never a
// redirect target; no answer within the limit is a failure.
TEST_F(GatewaysTest, HeadRequestOverHTTPS) {
  // Both counters are atomic because the handler runs on the server's threads while the test reads
  // and sets them.
  std::atomic<int> status{404};
  std::atomic<int> requests{0};
  // The slow answer waits until the test has seen the request time out, so
  // the limit can be generous for loaded machines without slowing the test.
  std::promise<void> release_slow;
  // The handler waits on this future, and release_slow is fulfilled by the Release object below.
  std::shared_future<void> slow_released = release_slow.get_future().share();
  auto server = tlsfixture::Server::Start([&](httplib::Server& s) {
    // httplib hands HEAD requests to the Get handlers too, so the method has to be checked inside.
    s.Get("/.*", [&](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.method != "HEAD") {
        res.status = 500;
        return;
      }
      // The wait is capped, so the handler ends even if the release never came. It is much longer
      // than the sender's 3 second limit, which must run out first.
      if (req.path == "/slow") slow_released.wait_for(std::chrono::seconds(30));
      res.status = status;
      // The target lies outside the test server. The browser must still be given the catalog's
      // address.
      if (status == 301) res.set_header("Location", "https://elsewhere.example/");
    });
  });
  ASSERT_TRUE(server) << server.error().Message();
  // Declared after the server, so the slow answer is released before the
  // server stops, whichever way the test ends.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release{release_slow};
  httpsclient::Options options;
  // The test server's certificate comes from the fixture's own authority, which the sender has to
  // be told to accept.
  options.extra_ca_pem = (*server)->certificates().ca_cert_pem;
  options.request_timeout = std::chrono::seconds(3);
  auto sender = NewHeadSender(options);
  ASSERT_TRUE(sender) << sender.error().Message();
  // The catalog's address goes to the test server: same path, local host.
  std::string local = (*server)->BaseURL();
  std::string path_of_next = "/zevko";
  // Checks the address the gateway hands over, then sends the real request to the local server in
  // its place. path_of_next is captured by reference, so changing it later steers the next
  // request.
  ExternalDestinationGateway gateway(service_, opener_, [&](const context::Context& ctx, const std::string& url) {
    EXPECT_EQ(url, "https://www.ostrevale.com/zevko");
    return (*sender)(ctx, local + path_of_next);
  });

  // An error, a redirect and a success all count as an answer, so each one leads to the browser.
  for (int code : {404, 301, 200}) {
    SCOPED_TRACE(code);
    status = code;
    EXPECT_EQ(gateway.Open(context::Context::Background(), "zevko", "learn"), kOpened);
    ASSERT_FALSE(opener_->opened().empty());
    EXPECT_EQ(opener_->opened().back(), "https://www.ostrevale.com/zevko");
  }
  std::size_t opened = opener_->opened().size();
  path_of_next = "/slow";
  // The /slow path answers too late for the 3 second limit, so this is the failure without any
  // answer.
  EXPECT_EQ(gateway.Open(context::Context::Background(), "zevko", "learn"), kFailed);
  EXPECT_EQ(opener_->opened().size(), opened);
  // Three status codes and one slow request make four. A repeated request to the server would
  // raise the count; the slow one is counted before it starts to wait.
  EXPECT_EQ(requests.load(), 4);
}

// A managed action needs three things at once: a catalog offer that applies to this program, the
// capability in the local registry, and an observed app that matches the product.
TEST_F(GatewaysTest, AllowsManagedActions) {
  struct Case {
    const char* name;
    std::string product, capability, observed;
    bool allowed;
  };
  // Listing a capability as required is not an offer. zevko requires update and saxel requires
  // launch, yet both are refused because no managed action provides them.
  const Case cases[] = {
      {"zevko install", "zevko", "install", "zevko", true},
      {"zevko uninstall is never a catalog action", "zevko", "uninstall", "zevko", false},
      {"zevko update is not offered by the catalog", "zevko", "update", "zevko", false},
      {"a verbs app's uninstall", "saxel", "uninstall", "saxel", true},
      {"a verbs app's update", "saxel", "update", "saxel", true},
      {"a capability the catalog does not offer", "saxel", "launch", "saxel", false},
      {"another observed app", "saxel", "install", "zevko", false},
      {"a product coming soon", "corvinel", "install", "corvinel", false},
      {"a product that needs a newer program", "newer", "install", "newer", false},
      {"a product not in the local registry", "absent", "install", "absent", false},
  };
  ManagedGateway gateway(service_, DefaultLocalRegistry());
  for (const Case& c : cases) {
    EXPECT_EQ(gateway.Allows(c.product, c.capability, c.observed), c.allowed) << c.name;
  }
  // The action is named by its id, "refresh", and the answer is the capability behind it,
  // "update".
  EXPECT_EQ(ResolveManagedCapability(service_.get(), DefaultLocalRegistry(), "saxel", "refresh", "saxel"),
            std::optional<std::string>("update"));
  EXPECT_EQ(ResolveManagedCapability(service_.get(), DefaultLocalRegistry(), "saxel", "learn", "saxel"),
            std::nullopt);
  EXPECT_EQ(ResolveManagedCapability(nullptr, DefaultLocalRegistry(), "saxel", "install", "saxel"), std::nullopt);

  auto loading = std::make_shared<Service>(nullptr, nullptr, false);
  loading->Load();
  ManagedGateway before_catalog(loading, DefaultLocalRegistry());
  // The same request is allowed in the first case above, so the refusal here comes from the
  // missing catalog.
  EXPECT_FALSE(before_catalog.Allows("zevko", "install", "zevko"));
  ManagedGateway no_service(nullptr, DefaultLocalRegistry());
  EXPECT_FALSE(no_service.Allows("zevko", "install", "zevko"));
}

// Pins the built-in entries, so a change to what the program may do to a product locally has to be
// made here as well.
TEST(LocalRegistry, DefaultEntries) {
  LocalRegistry registry = DefaultLocalRegistry();
  using Set = std::set<std::string, std::less<>>;
  ASSERT_EQ(registry.products.size(), 3u);
  EXPECT_EQ(registry.products.at("zevko"), (LocalProduct{"zevko", Set{"install", "launch", "update"}}));
  EXPECT_EQ(registry.products.at("saxel"), (LocalProduct{"saxel", Set{"install", "launch", "update", "uninstall"}}));
  EXPECT_EQ(registry.products.at("corvinel"),
            (LocalProduct{"corvinel", Set{"install", "launch", "update", "uninstall"}}));
  // Each entry owns its set.
  registry.products.at("saxel").Capabilities.erase("uninstall");
  EXPECT_TRUE(registry.Supports("corvinel", "uninstall"));
  EXPECT_FALSE(registry.Supports("saxel", "uninstall"));
  // A new call still has the capability erased above: each call returns its own registry, not a
  // shared one.
  EXPECT_TRUE(DefaultLocalRegistry().Supports("saxel", "uninstall"));

  EXPECT_FALSE(registry.Supports("zevko", "uninstall"));
  EXPECT_FALSE(registry.Supports("absent", "install"));
  EXPECT_TRUE(registry.IdentityMatches("zevko", "zevko"));
  // Identities are compared with regard to case.
  EXPECT_FALSE(registry.IdentityMatches("zevko", "Zevko"));
  // Equal names are not enough: a product without an entry matches nothing, not even itself.
  EXPECT_FALSE(registry.IdentityMatches("absent", "absent"));
}

// Compares the dumped text, so the key order counts. Sorting by name would put "reason" before
// "retry" and fail.
TEST(DestinationResultJSON, KeysInOrder) {
  EXPECT_EQ(ToJSON(kFailed).dump(), R"({"opened":false,"retry":true,"reason":"This destination is unavailable. Try again."})");
  EXPECT_EQ(ToJSON(kOpened).dump(), R"({"opened":true,"retry":false,"reason":""})");
}

}  // namespace
}  // namespace productcatalog
