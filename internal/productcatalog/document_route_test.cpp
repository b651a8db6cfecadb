#include "productcatalog/document_route.h"

#include <gtest/gtest.h>

#include "productcatalog/testing/fixtures.h"
#include "productcatalog/testing/service_fixtures.h"

namespace productcatalog {
namespace {

namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::Json;

constexpr const char* kDocumentStoreVersion = "1.0.0";
constexpr const char* kServedDocument = "<!doctype html><html><head><title>t</title></head><body></body></html>";

// The page file server's part: a document, or another file, as it is.
class DocumentFiles final : public webshell::Handler {
 public:
  webshell::Response Serve(const webshell::Request& request) override {
    if (request.path == "/" || request.path == "/index.html") {
      return webshell::Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, kServedDocument};
    }
    if (request.path == "/missing") return webshell::NotFound();
    return webshell::Response{200, {{"Content-Type", "text/javascript"}}, "let a = '</head>';"};
  }
  std::optional<webshell::Response> ServeAtOnce(const webshell::Request& request) override { return Serve(request); }
};

TEST(ScriptSafeJSON, WritesEveryCharacterThatCouldEndTheElementAsAnEscape) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Zevko", R"("Zevko")"},
      {"</script><script>alert(1)</script>", R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"<!-- a", R"("\u003c!-- a")"},
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9para", R"("line\u2028sep\u2029para")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"quote \" and \\", R"("quote \" and \\")"},
  };
  for (const auto& c : cases) {
    std::string got = ScriptSafeJSON(nlohmann::ordered_json(c.text));
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(Json::parse(got).get<std::string>(), c.text) << c.text;
  }
}

class CatalogDocumentTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Store> MakeStore() {
    return std::make_shared<const Store>(folder_.path(), kDocumentStoreVersion, "ostrevale.com");
  }
  webshell::Response Get(const std::string& path, std::string method = "GET") {
    auto route = CatalogDocument(std::make_shared<Service>(MakeStore(), nullptr, false), std::make_shared<DocumentFiles>());
    webshell::Request request;
    request.method = std::move(method);
    request.path = path;
    return route->Serve(request);
  }
  // The text of the inlined element, or empty when there is none.
  static std::string Inlined(const std::string& body) {
    const std::string open = R"(<script type="application/json" id="catalog-snapshot">)";
    auto at = body.find(open);
    if (at == std::string::npos) return {};
    auto end = body.find("</script>", at);
    return body.substr(at + open.size(), end - at - open.size());
  }

  testing::TempFolder folder_;
};

TEST_F(CatalogDocumentTest, TheDocumentCarriesWhatLoadAnswersBeforeTheEndOfItsHead) {
  Json catalog = pct::ValidCatalog(3);
  catalog["products"][0]["name"] = "Zevko</script><img src=x onerror=alert(1)> & co";
  auto accepted = MakeStore()->Accept(CandidateFor(testing::Build(catalog, {}), kDocumentStoreVersion));
  ASSERT_TRUE(accepted) << accepted.error().Message();

  for (const char* path : {"/", "/index.html"}) {
    webshell::Response r = Get(path);
    ASSERT_EQ(r.status, 200);
    std::string inlined = Inlined(r.body);
    ASSERT_FALSE(inlined.empty()) << r.body;
    // The element's text ends only at its own closing tag, before </head>.
    EXPECT_EQ(inlined.find('<'), std::string::npos);
    EXPECT_EQ(inlined.find('&'), std::string::npos);
    EXPECT_EQ(inlined.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_LT(r.body.find(R"(id="catalog-snapshot")"), r.body.find("</head>"));
    EXPECT_TRUE(r.body.starts_with("<!doctype html><html><head><title>t</title><script"));
    EXPECT_TRUE(r.body.ends_with("</script></head><body></body></html>"));
    Json snapshot = Json::parse(inlined);
    EXPECT_EQ(snapshot["state"], "ready");
    EXPECT_EQ(snapshot["catalog"]["revision"], 3);
    EXPECT_EQ(snapshot["catalog"]["products"][0]["name"],
              "Zevko</script><img src=x onerror=alert(1)> & co");
  }
}

TEST_F(CatalogDocumentTest, AnEmptyStoreInlinesTheLoadingSnapshot) {
  Json snapshot = Json::parse(Inlined(Get("/").body));
  EXPECT_EQ(snapshot["state"], "loading");
  EXPECT_EQ(snapshot["catalog"]["revision"], 0);
}

TEST_F(CatalogDocumentTest, PassesEverythingElseOnUnchanged) {
  struct Case {
    std::string path;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"/assets/app.js", "GET", 200, "let a = '</head>';"},
      {"/missing", "GET", 404, "404 page not found\n"},
      {"/", "HEAD", 200, kServedDocument},
  };
  for (const auto& c : cases) {
    webshell::Response r = Get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(CatalogDocumentTest, TheDocumentAnsweredAtOnceCarriesTheSnapshotToo) {
  auto route = CatalogDocument(std::make_shared<Service>(MakeStore(), nullptr, false), std::make_shared<DocumentFiles>());
  webshell::Request document{"GET", "/", "", {}, ""};
  auto at_once = route->ServeAtOnce(document);
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(Json::parse(Inlined(at_once->body))["state"], "loading");
  webshell::Request script{"GET", "/assets/app.js", "", {}, ""};
  auto other = route->ServeAtOnce(script);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "let a = '</head>';");
}

}  // namespace
}  // namespace productcatalog
