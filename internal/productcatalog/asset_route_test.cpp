#include "productcatalog/asset_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "productcatalog/testing/fixtures.h"
#include "productcatalog/testing/service_fixtures.h"

namespace productcatalog {
namespace {

namespace fs = std::filesystem;
namespace pct = seam::productcatalog::testing;
using testing::CandidateFor;
using testing::Image;
using testing::Json;

constexpr const char* kAssetVersion = "1.0.0";

std::string Hex(const std::string& digest) { return digest.substr(7); }
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Revision r with one image on zevko.
testing::Revision WithImage(std::uint64_t r, const Image& image) {
  Json catalog = pct::ValidCatalog(r);
  catalog["products"][0]["assets"] = Json::array({testing::AssetRecord(image)});
  return testing::Build(catalog, {image});
}

// The next handler: answers every request it is given, so a test sees what
// passed the route.
class Next final : public webshell::Handler {
 public:
  webshell::Response Serve(const webshell::Request& request) override {
    ++calls;
    return webshell::Response{200, {{"Content-Type", "text/plain"}}, "next:" + request.path};
  }
  std::optional<webshell::Response> ServeAtOnce(const webshell::Request& request) override {
    return webshell::Response{200, {{"Content-Type", "text/plain"}}, "at once:" + request.path};
  }
  std::atomic<int> calls{0};
};

class AssetRouteTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Store> MakeStore() {
    return std::make_shared<const Store>(folder_.path(), kAssetVersion, "ostrevale.com");
  }
  void Accept(const testing::Revision& r) {
    auto accepted = MakeStore()->Accept(CandidateFor(r, kAssetVersion));
    ASSERT_TRUE(accepted) << accepted.error().Message();
  }
  webshell::Response Get(const std::string& path, std::string method = "GET", AssetRouteOptions options = {}) {
    auto route = AssetHandler(MakeStore(), next_, std::move(options));
    webshell::Request request;
    request.method = std::move(method);
    request.path = path;
    return route->Serve(request);
  }
  static void ExpectNotFound(const webshell::Response& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }

  testing::TempFolder folder_;
  std::shared_ptr<Next> next_ = std::make_shared<Next>();
  Image png_ = testing::PNGImage(20, 10, 1);
  Image jpeg_ = testing::JPEGImage(10, 20, 2);
};

TEST_F(AssetRouteTest, ServesAnImageOfTheActiveRevision) {
  Accept(WithImage(1, png_));
  auto r = Get("/catalog-assets/" + Hex(png_.digest));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, png_.bytes);
  EXPECT_EQ(webshell::Header(r.headers, "Content-Type"), "image/png");
  EXPECT_EQ(webshell::Header(r.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(webshell::Header(r.headers, "Cache-Control"), "no-store");

  auto head = Get("/catalog-assets/" + Hex(png_.digest), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers, r.headers);
  EXPECT_EQ(next_->calls, 0);
}

// Every request under the prefix that is not exactly the prefix and 64
// lower-case hexadecimal digits of an image the store holds gets 404 and
// never reaches the next handler or a file outside the store.
TEST_F(AssetRouteTest, RefusedRequests) {
  Accept(WithImage(1, png_));
  const std::string hex = Hex(png_.digest);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A file outside the store that a path trick would reach.
  fs::create_directories(folder_.path() / "outside");
  Write(folder_.path() / "outside" / hex, png_.bytes);
  struct Case {
    const char* name;
    std::string method, path;
  };
  const Case cases[] = {
      {"upper-case digits", "GET", "/catalog-assets/" + upper},
      {"63 digits", "GET", "/catalog-assets/" + hex.substr(1)},
      {"65 digits", "GET", "/catalog-assets/" + hex + "0"},
      {"a further segment", "GET", "/catalog-assets/" + hex + "/x"},
      {"a trailing slash", "GET", "/catalog-assets/" + hex + "/"},
      {"the prefix alone", "GET", "/catalog-assets/"},
      {"the digest prefix kept", "GET", "/catalog-assets/sha256:" + hex},
      {"a parent step", "GET", "/catalog-assets/../outside/" + hex},
      {"an encoded parent step", "GET", "/catalog-assets/%2e%2e%2foutside%2f" + hex},
      {"a POST", "POST", "/catalog-assets/" + hex},
      {"a PUT", "PUT", "/catalog-assets/" + hex},
      {"an image the store does not hold", "GET", "/catalog-assets/" + Hex(jpeg_.digest)},
      {"digits of no image", "GET", "/catalog-assets/" + std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNotFound(Get(c.path, c.method));
  }
  EXPECT_EQ(next_->calls, 0);
}

// An image file replaced by a link to a file outside the store with the
// very same bytes is not followed.
TEST_F(AssetRouteTest, LinkedImageIsNotFollowed) {
  Accept(WithImage(1, png_));
  const fs::path outside = folder_.path() / "outside.png";
  Write(outside, png_.bytes);
  const fs::path stored = folder_.path() / "revisions" / "1" / "assets" / Hex(png_.digest);
  fs::remove(stored);
  fs::create_symlink(outside, stored);
  ExpectNotFound(Get("/catalog-assets/" + Hex(png_.digest)));
}

TEST_F(AssetRouteTest, OtherPathsGoToTheNextHandler) {
  for (const std::string& path :
       std::vector<std::string>{"/", "/catalog-assets", "/catalog-assetsx/" + Hex(png_.digest), "/assets/app.js"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "next:" + path);
  }
  EXPECT_EQ(next_->calls, 4);
}

// The images are read from the store, so their paths wait for a task; the
// paths passed on are answered at once when the next handler can.
TEST_F(AssetRouteTest, OnlyPathsPassedOnAreAnsweredAtOnce) {
  auto route = AssetHandler(MakeStore(), next_, {});
  webshell::Request image;
  image.method = "GET";
  image.path = "/catalog-assets/" + Hex(png_.digest);
  EXPECT_FALSE(route->ServeAtOnce(image).has_value());
  webshell::Request script;
  script.method = "GET";
  script.path = "/assets/app.js";
  auto at_once = route->ServeAtOnce(script);
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->body, "at once:/assets/app.js");
  EXPECT_EQ(next_->calls, 0);
}

TEST_F(AssetRouteTest, PreviousRevisionAndFallback) {
  Accept(WithImage(1, png_));
  Accept(WithImage(2, jpeg_));
  {
    SCOPED_TRACE("an image only the previous revision holds");
    auto r = Get("/catalog-assets/" + Hex(png_.digest));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(webshell::Header(r.headers, "Content-Type"), "image/png");
  }
  EXPECT_EQ(Get("/catalog-assets/" + Hex(jpeg_.digest)).status, 200);
  {
    SCOPED_TRACE("an image in neither revision");
    ExpectNotFound(Get("/catalog-assets/" + Hex(testing::PNGImage(5, 5, 9).digest)));
  }
  // The same image in both revisions, damaged in the active one.
  Accept(WithImage(3, jpeg_));  // revision 2 is now previous
  Write(folder_.path() / "revisions" / "3" / "assets" / Hex(jpeg_.digest), jpeg_.bytes + "x");
  auto r = Get("/catalog-assets/" + Hex(jpeg_.digest));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpeg_.bytes);
  {
    SCOPED_TRACE("damaged in the only revision that holds it");
    Write(folder_.path() / "revisions" / "2" / "assets" / Hex(jpeg_.digest), jpeg_.bytes.substr(1));
    ExpectNotFound(Get("/catalog-assets/" + Hex(jpeg_.digest)));
  }
}

TEST_F(AssetRouteTest, MissingStateIsRepairedOnce) {
  Accept(WithImage(1, png_));
  fs::remove(folder_.path() / "state.json");
  auto r = Get("/catalog-assets/" + Hex(png_.digest));
  EXPECT_EQ(r.status, 200) << "the store's Load rebuilt the state";
  EXPECT_TRUE(fs::exists(folder_.path() / "state.json"));

  fs::remove_all(folder_.path());
  ExpectNotFound(Get("/catalog-assets/" + Hex(png_.digest)));
  EXPECT_FALSE(fs::exists(folder_.path() / "state.json"));

  // Unparsable state that no Load can mend: nothing but 404.
  fs::create_directories(folder_.path());
  Write(folder_.path() / "state.json", "{");
  ExpectNotFound(Get("/catalog-assets/" + Hex(png_.digest)));
}

TEST_F(AssetRouteTest, StateThatKeepsChangingIsNotAnswered) {
  Accept(WithImage(1, png_));
  const fs::path state = folder_.path() / "state.json";
  const std::string original = Read(state);
  int lookups = 0;
  AssetRouteOptions changing;
  changing.after_lookup = [&] {
    ++lookups;
    // Trailing blanks still parse, but the bytes differ from the first read.
    Write(state, original + std::string(lookups, ' '));
  };
  ExpectNotFound(Get("/catalog-assets/" + Hex(png_.digest), "GET", changing));
  EXPECT_EQ(lookups, assetRouteTries);

  // A change on the first try only is looked up again and answered.
  Write(state, original);
  lookups = 0;
  AssetRouteOptions once;
  once.after_lookup = [&] {
    if (++lookups == 1) Write(state, original + " ");
  };
  EXPECT_EQ(Get("/catalog-assets/" + Hex(png_.digest), "GET", once).status, 200);
  EXPECT_EQ(lookups, 2);
}

// The state is read as every other file of the store, through the rule
// for the folders above it: below a folder another account may change,
// nothing is looked up at all.
TEST_F(AssetRouteTest, StateBelowAFolderOthersMayChangeIsNotRead) {
  const fs::path dir = folder_.path() / "shared/store";
  fs::create_directories(dir);
  auto store = std::make_shared<const Store>(dir, kAssetVersion, "ostrevale.com");
  auto accepted = store->Accept(CandidateFor(WithImage(1, png_), kAssetVersion));
  ASSERT_TRUE(accepted) << accepted.error().Message();
  int lookups = 0;
  AssetRouteOptions counting;
  counting.after_lookup = [&] { ++lookups; };
  auto serve = [&] {
    auto route = AssetHandler(store, next_, counting);
    webshell::Request request;
    request.method = "GET";
    request.path = "/catalog-assets/" + Hex(png_.digest);
    return route->Serve(request);
  };
  EXPECT_EQ(serve().status, 200);
  ASSERT_EQ(lookups, 1);

  lookups = 0;
  fs::permissions(folder_.path() / "shared", fs::perms::others_write, fs::perm_options::add);
  ExpectNotFound(serve());
  EXPECT_EQ(lookups, 0) << "the state was read past the folder rule";
}

TEST_F(AssetRouteTest, CatalogAssetsNeedsAStore) {
  Accept(WithImage(1, png_));
  Service without(nullptr, nullptr, false);
  EXPECT_EQ(CatalogAssets(without, next_), next_) << "without a store the next handler answers alone";
  Service with(MakeStore(), nullptr, false);
  auto handler = CatalogAssets(with, next_);
  webshell::Request request{"GET", "/catalog-assets/" + Hex(png_.digest), "", {}, ""};
  EXPECT_EQ(handler->Serve(request).body, png_.bytes);
}

}  // namespace
}  // namespace productcatalog
