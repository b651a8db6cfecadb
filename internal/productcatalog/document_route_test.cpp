#include "productcatalog/document_route.h"

#include <gtest/gtest.h>

#include "productcatalog/testing/fixtures.h"
#include "productcatalog/testing/service_fixtures.h"

namespace productcatalog {
namespace {

namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::Json;

// Given both to the store and to the candidates it is asked to accept, so that the two agree on
// the version.
constexpr const char* kDocumentStoreVersion = "1.0.0";
// Has a head to receive the snapshot but no mount point in its body, so a test using it sees the
// inlined element as the only change.
constexpr const char* kServedDocument = "<!doctype html><html><head><title>t</title></head><body></body></html>";
// The page's own document: an empty mount point, then its script.
constexpr const char* kPageDocument =
    "<!doctype html><html><head><title>t</title></head>"
    "<body><div id=\"app\"></div><script type=\"module\" src=\"/a.js\"></script></body></html>";

// The page file server's part: a document, or another file, as it is.
class DocumentFiles final : public webshell::Handler {
 public:
  // The default suits tests that look only at the inlined snapshot; those about the first list
  // pass kPageDocument instead.
  explicit DocumentFiles(std::string document = kServedDocument) : document_(std::move(document)) {}
  webshell::Response Serve(const webshell::Request& request) override {
    if (request.path == "/" || request.path == "/index.html") {
      return webshell::Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, document_};
    }
    // Gives the route an answer with an error status to hand on.
    if (request.path == "/missing") return webshell::NotFound();
    // The script text contains "</head>" on purpose: a route that looked for the end of the head
    // in every body, and not just in the document's, would break this one.
    return webshell::Response{200, {{"Content-Type", "text/javascript"}}, "let a = '</head>';"};
  }
  // Answers the same as Serve, so a difference between the two ways through the route can only
  // come from the route itself.
  std::optional<webshell::Response> ServeAtOnce(const webshell::Request& request) override { return Serve(request); }

 private:
  std::string document_;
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
    // The escapes must change only the spelling: parsing the result has to give back the very text
    // that went in.
    EXPECT_EQ(Json::parse(got).get<std::string>(), c.text) << c.text;
  }
}

// Both kinds of quote are escaped too, so the result also fits inside an attribute value. Text
// that already looks like a reference is not recognised as one: "&amp;" becomes "&amp;amp;", which
// a browser shows as the original five characters.
TEST(HTMLEscaped, WritesEveryMarkupCharacterAsAReference) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Zevko", "Zevko"},
      {"</ul><script>alert(1)</script>", "&lt;/ul&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"a\" onmouseover=\"x", "a&quot; onmouseover=&quot;x"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscaped(c.text), c.want) << c.text;
}

// Sets the identifier, lifecycle and name that the list cases vary; the other fields keep their
// defaults.
seam::productcatalog::Product ListedProduct(std::string app, std::string lifecycle, std::string name) {
  seam::productcatalog::Product p;
  p.App = std::move(app);
  p.Lifecycle = std::move(lifecycle);
  p.Name = std::move(name);
  return p;
}

// The rows of a first list: each row's product, whether it is the chosen
// one, and its name as written.
std::string FirstListRows(const std::string& html) {
  // Must match the list's opening tag byte for byte, since a changed attribute makes the search
  // fail and the helper return an empty string.
  const std::string open = "<ul class=\"rows\" data-catalog-products>";
  auto at = html.find(open);
  if (at == std::string::npos) return {};
  // Takes the text between the opening tag and the first "</ul>" after it. A product name that got
  // its own "</ul>" in unescaped would therefore cut the rows short and fail the comparison.
  return html.substr(at + open.size(), html.find("</ul>", at) - at - open.size());
}

TEST(FirstListHTML, ListsTheProductsOfAReadyCatalogInOrderWithoutTheRetired) {
  using Products = std::vector<seam::productcatalog::Product>;
  // The retired product stands between two that are listed, so the expected rows show both that it
  // is left out and that its neighbours keep their order.
  const Products three = {ListedProduct("saxel", "available", "Saxel"), ListedProduct("zevko", "available", "Zevko"),
                          ListedProduct("old", "retired", "Old"), ListedProduct("kite", "coming-soon", "Kite")};
  struct Case {
    std::string name;
    // Rows are expected only for "ready". Two of the other states come with the full product list,
    // which shows that having products is not enough to get a first list.
    std::string state;
    // nullopt means that the snapshot has no product list at all, a case apart from a list that is
    // present but empty.
    std::optional<Products> products;
    std::string rows;  // empty: no first list at all
  } cases[] = {
      {"Zevko chosen wherever it stands", "ready", three,
       R"(<li data-product="saxel"><div class="row"><span class="mark-box mono" aria-hidden="true"></span>)"
       R"(<span class="row-name">Saxel</span></div></li>)"
       R"(<li data-product="zevko"><div class="row" aria-current="true"><span class="mark-box mono" aria-hidden="true">)"
       R"(</span><span class="row-name">Zevko</span></div></li>)"
       R"(<li data-product="kite"><div class="row"><span class="mark-box mono" aria-hidden="true"></span>)"
       R"(<span class="row-name">Kite</span></div></li>)"},
      {"without Zevko the first chosen", "ready", Products{ListedProduct("kite", "coming-soon", "Kite & <b>co</b>")},
       R"(<li data-product="kite"><div class="row" aria-current="true"><span class="mark-box mono" aria-hidden="true">)"
       R"(</span><span class="row-name">Kite &amp; &lt;b&gt;co&lt;/b&gt;</span></div></li>)"},
      {"only retired products", "ready", Products{ListedProduct("old", "retired", "Old")}, ""},
      {"no catalog", "loading", std::nullopt, ""},
      {"an empty catalog", "ready", Products{}, ""},
      {"a catalog that could not be checked", "update-unavailable", three, ""},
      {"no catalog service", "unavailable", three, ""},
  };
  // The first case marks zevko although it is second in the list; the second has no zevko, so its
  // only row, kite, gets aria-current instead.
  for (const auto& c : cases) {
    ServiceSnapshot snapshot;
    snapshot.State = c.state;
    snapshot.Catalog.Products = c.products;
    const std::string html = FirstListHTML(snapshot);
    // With no row to show, the whole result must be empty, without even the surrounding page
    // frame.
    if (c.rows.empty()) {
      EXPECT_EQ(html, "") << c.name;
      continue;
    }
    EXPECT_EQ(FirstListRows(html), c.rows) << c.name;
    // The remaining checks pin the markup around the rows, which FirstListRows cuts away: the page
    // frame, the section's attributes and the closing tags.
    EXPECT_TRUE(html.starts_with(R"(<div class="page" aria-busy="true" data-first-list><header class="header">)"))
        << c.name;
    EXPECT_NE(html.find(R"(<section class="product-list" aria-labelledby="list-title" data-catalog-shown="true">)"),
              std::string::npos)
        << c.name;
    // The rows are plain div elements: this markup offers nothing to press.
    EXPECT_EQ(html.find("<button"), std::string::npos) << c.name;
    // Preview is left at its default here, so the badge must be absent; the next test covers its
    // presence.
    EXPECT_EQ(html.find("data-catalog-preview"), std::string::npos) << c.name;
    EXPECT_TRUE(html.ends_with("</ul></section><section class=\"workspace\" aria-label=\"Product detail\"></section>"
                               "</main></div>"))
        << c.name;
  }
}

// The search string runs from the end of the header to the start of main, which fixes the badge's
// place as well as its wording.
TEST(FirstListHTML, MarksAPreviewCatalogAsThePageDoes) {
  ServiceSnapshot snapshot;
  snapshot.State = "ready";
  snapshot.Preview = true;
  snapshot.Catalog.Products = std::vector<seam::productcatalog::Product>{ListedProduct("zevko", "available", "Zevko")};
  EXPECT_NE(FirstListHTML(snapshot).find(
                "</header><p class=\"preview-badge mono\" data-catalog-preview>Preview catalog. Changes are not "
                "published.</p><main class=\"main\">"),
            std::string::npos);
}

// GoogleTest builds a new fixture object for each test, so every test starts with a folder of its
// own and no accepted catalog.
class CatalogDocumentTest : public ::testing::Test {
 protected:
  // Each call opens another store on the same folder. A catalog accepted through one store reaches
  // the page through the next, so it has to pass through the files in that folder.
  std::shared_ptr<const Store> MakeStore() {
    return std::make_shared<const Store>(folder_.path(), kDocumentStoreVersion, "ostrevale.com");
  }
  // Builds the store, service and route anew for each request, so nothing held in memory carries
  // over from an earlier one.
  webshell::Response Get(const std::string& path, std::string method = "GET", std::string document = kServedDocument) {
    auto route = CatalogDocument(std::make_shared<Service>(MakeStore(), nullptr, false),
                                 std::make_shared<DocumentFiles>(std::move(document)));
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
    // The first "</script>" ends the text, as it would in a browser. If a name could close the
    // element early, the JSON would be cut off here and fail to parse.
    return body.substr(at + open.size(), end - at - open.size());
  }

  testing::TempFolder folder_;
};

TEST_F(CatalogDocumentTest, TheDocumentCarriesWhatLoadAnswersBeforeTheEndOfItsHead) {
  Json catalog = pct::ValidCatalog(3);
  // The name tries to close the script element and add markup of its own; it must come back
  // unchanged once the JSON is parsed.
  catalog["products"][0]["name"] = "Zevko</script><img src=x onerror=alert(1)> & co";
  auto accepted = MakeStore()->Accept(CandidateFor(testing::Build(catalog, {}), kDocumentStoreVersion));
  ASSERT_TRUE(accepted) << accepted.error().Message();

  // Both paths name the document, so both must carry the snapshot.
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
    // Together with the next check this fixes the insertion point, after the title and right
    // before "</head>", and shows that the text on either side is kept.
    EXPECT_TRUE(r.body.starts_with("<!doctype html><html><head><title>t</title><script"));
    EXPECT_TRUE(r.body.ends_with("</script></head><body></body></html>"));
    Json snapshot = Json::parse(inlined);
    EXPECT_EQ(snapshot["state"], "ready");
    EXPECT_EQ(snapshot["catalog"]["revision"], 3);
    EXPECT_EQ(snapshot["catalog"]["products"][0]["name"],
              "Zevko</script><img src=x onerror=alert(1)> & co");
  }
}

// A store that has accepted nothing still yields a full snapshot, with state "loading" and
// revision 0, so the element is present in the page either way.
TEST_F(CatalogDocumentTest, AnEmptyStoreInlinesTheLoadingSnapshot) {
  Json snapshot = Json::parse(Inlined(Get("/").body));
  EXPECT_EQ(snapshot["state"], "loading");
  EXPECT_EQ(snapshot["catalog"]["revision"], 0);
}

// The HEAD case shows that the path alone does not decide: the document comes back without a
// snapshot unless the method is GET.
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

// ServeAtOnce is a second way to the same answers, so it needs the snapshot inserted as well,
// while a script must still pass through untouched.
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

TEST_F(CatalogDocumentTest, ThePageMountPointHoldsTheFirstListWithEveryNameEscaped) {
  Json catalog = pct::ValidCatalog(4);
  catalog["products"][1]["name"] = "Saxel</li></ul><img src=x onerror=alert(1)> & \"co\"";
  auto accepted = MakeStore()->Accept(CandidateFor(testing::Build(catalog, {}), kDocumentStoreVersion));
  ASSERT_TRUE(accepted) << accepted.error().Message();

  for (const char* path : {"/", "/index.html"}) {
    const std::string body = Get(path, "GET", kPageDocument).body;
    EXPECT_EQ(FirstListRows(body),
              R"(<li data-product="zevko"><div class="row" aria-current="true"><span class="mark-box mono" )"
              R"(aria-hidden="true"></span><span class="row-name">zevko name</span></div></li>)"
              R"(<li data-product="saxel"><div class="row"><span class="mark-box mono" aria-hidden="true"></span>)"
              R"(<span class="row-name">Saxel&lt;/li&gt;&lt;/ul&gt;&lt;img src=x onerror=alert(1)&gt; &amp; )"
              R"(&quot;co&quot;</span></div></li>)")
        << path;
    // No markup of the name's own anywhere in the document, the inlined
    // snapshot included.
    EXPECT_EQ(body.find("<img"), std::string::npos) << body;
    // Searched over the whole body, because FirstListRows alone would miss markup that had slipped
    // out of the list.
    EXPECT_EQ(body.find("</li></ul><img"), std::string::npos) << body;
    // Inside the mount point, which the page's script still follows.
    EXPECT_NE(body.find(R"(<body><div id="app"><div class="page" aria-busy="true" data-first-list>)"),
              std::string::npos)
        << body;
    // Of the last two "</div>" tags, the first closes the list's page frame and the second the
    // mount point, so the list lies wholly inside it.
    EXPECT_TRUE(body.ends_with(R"(</main></div></div><script type="module" src="/a.js"></script></body></html>)"))
        << body;
  }
}

// In the "loading" state the list builder gives an empty string, so the mount point must stay
// exactly as the file has it.
TEST_F(CatalogDocumentTest, AnEmptyStoreLeavesTheMountPointEmpty) {
  const std::string body = Get("/", "GET", kPageDocument).body;
  EXPECT_NE(body.find(R"(<body><div id="app"></div><script type="module" src="/a.js"></script></body></html>)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("data-first-list"), std::string::npos);
}

}  // namespace
}  // namespace productcatalog
