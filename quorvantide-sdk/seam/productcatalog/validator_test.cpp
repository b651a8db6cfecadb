/*
 * Runs whole catalog texts through NewValidator and Load and compares the outcome, "ok" or the
 * error message, with the expected one. Most tables start from the builders' valid catalog and
 * alter one thing, so that a failure points to a single rule. LoadError makes a new consumer
 * validator for each text, which keeps cases independent of each other. The expected messages also
 * pin the order of the checks: size, JSON text, schema, decoding, then the catalog rules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/testing/builders.h"
#include "seam/strictjson/strictjson.h"

namespace seam::productcatalog {
namespace {

using testing::Json;
using testing::Text;
using testing::ValidCatalog;

// Throws because the ASSERT macros work only in functions returning void. On a thread started by a
// test the exception would end the process instead of failing the test, so versions used there
// must be valid.
Validator Consumer(std::string version = "0.40.0") {
  auto v = NewValidator({.Mode = std::string(ModeConsumer), .ClientVersion = std::move(version)});
  if (!v) throw std::runtime_error(v.error().Message());
  return *v;
}

// Folds success and failure into one string, which lets a table hold a single expected value for
// both.
std::string LoadError(std::string_view text) {
  auto catalog = Consumer().Load(text);
  if (catalog) return "ok";
  return catalog.error().Message();
}

TEST(NewValidator, ChecksModeAndClientVersion) {
  // "1.2" passes because a missing patch reads as "0", and the twenty-digit major because versions
  // stay digit strings and are not converted to integers. "01.2.3" fails on its leading zero.
  // Publication does not look at the client version, and mode names must match in case.
  struct Case {
    std::string mode, version, want;
  } cases[] = {
      {"consumer", "0.40.0", "ok"},
      {"consumer", "1.2", "ok"},
      {"consumer", "v1.2.3-rc.1+7", "ok"},
      {"consumer", "99999999999999999999.0.0", "ok"},
      {"consumer", "01.2.3", "product catalog: consumer client version \"01.2.3\" is not valid SemVer"},
      {"consumer", "", "product catalog: consumer client version \"\" is not valid SemVer"},
      {"publication", "", "ok"},
      {"publication", "not a version", "ok"},
      {"Consumer", "1.0.0", "product catalog: unknown validation mode \"Consumer\""},
      {"", "1.0.0", "product catalog: unknown validation mode \"\""},
  };
  for (const auto& c : cases) {
    auto v = NewValidator({.Mode = c.mode, .ClientVersion = c.version});
    EXPECT_EQ(v ? "ok" : v.error().Message(), c.want) << c.mode << " " << c.version;
  }
}

TEST(Load, AcceptsTheValidCatalog) {
  // Revision 7 differs from the builder's default of 1, so the check below shows that the number
  // really comes from the document.
  auto catalog = Consumer().Load(Text(ValidCatalog(7)));
  // ASSERT stops the test here; the lines below dereference the result.
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->CatalogVersion, "1.0");
  EXPECT_EQ(catalog->Revision, 7u);
  ASSERT_TRUE(catalog->Products);
  ASSERT_EQ(catalog->Products->size(), 2u);
  const Product& zevko = catalog->Products->at(0);
  EXPECT_EQ(zevko.App, "zevko");
  // A key left out of the document must stay an unset optional, not turn into an empty list.
  EXPECT_FALSE(zevko.Assets.has_value());
  ASSERT_TRUE(zevko.Actions);
  // Both actions are still there because this product does not need a newer client; otherwise
  // validateProduct would have removed them.
  EXPECT_EQ(zevko.Actions->size(), 2u);
  EXPECT_EQ(zevko.Actions->at(1).Destination, "https://www.ostrevale.com/zevko");
  EXPECT_FALSE(zevko.RequiresQuorvantideUpdate);
}

TEST(Load, SizeLimitComesBeforeParsing) {
  std::string text = Text(ValidCatalog());
  // Fills the text to exactly 1048576 bytes, which still passes because Load refuses only sizes
  // above the limit. The one blank added below makes it 1048577.
  text.resize(maxCatalogBytes, ' ');  // trailing white space is allowed
  EXPECT_EQ(LoadError(text), "ok");
  text.push_back(' ');
  EXPECT_EQ(LoadError(text), "product catalog: catalog exceeds 1048576 bytes");
  // A run of "{" is also broken JSON, so getting the size message shows that the parser was not
  // reached.
  EXPECT_EQ(LoadError(std::string(maxCatalogBytes + 1, '{')), "product catalog: catalog exceeds 1048576 bytes");
}

TEST(Load, JSONTextRules) {
  std::string valid = Text(ValidCatalog());
  // Sixty-four arrays are the deepest nesting the reader accepts. The number in the next text sits
  // one level further in and goes over the limit, although its brackets are the same.
  std::string nested_empty = std::string(64, '[') + std::string(64, ']');
  std::string nested_number = std::string(64, '[') + "1" + std::string(64, ']');
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // exact message, or a prefix ending in ": " ("...")
  } cases[] = {
      {"white space after the value", valid + " \n\t\r", "ok"},
      {"second value", valid + " {}", "product catalog: trailing JSON data"},
      {"second scalar", valid + "1", "product catalog: trailing JSON data"},
      {"syntax error after the value", valid + " x", "product catalog: parse JSON: ..."},
      {"syntax error", "{\"catalog_version\":", "product catalog: parse JSON: ..."},
      {"escaped duplicate key",
       R"({"catalog_version":"1.0","revision":1,"products":[],"re\u0076ision":2})",
       "product catalog: parse JSON: duplicate key \"revision\""},
      {"sixty-four nested empty arrays read, then fail the schema", nested_empty, "catalog schema: ..."},
      {"a value inside sixty-four arrays", nested_number, "product catalog: parse JSON: JSON nesting depth exceeds 64"},
      {"invalid UTF-8", "{\"catalog_version\":\"\xff\"}", "product catalog: parse JSON: ..."},
  };
  for (const auto& c : cases) {
    std::string got = LoadError(c.text);
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix; got is printed because EXPECT_TRUE
      // would show only "false".
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Load, DepthFindingKeepsTheReaderErrorInTheChain) {
  auto catalog = Consumer().Load(std::string(64, '[') + "1" + std::string(64, ']'));
  ASSERT_FALSE(catalog);
  // The message alone would not prove this: errors::Is succeeds only if each layer wrapped the
  // reader's error instead of copying its text.
  EXPECT_TRUE(errors::Is(catalog.error(), strictjson::ErrDepth));
}

TEST(Load, SameKeyInTwoProductsIsNoDuplicate) {
  // Both products carry "app", "name", ... : keys of different objects never clash.
  EXPECT_EQ(LoadError(Text(ValidCatalog())), "ok");
}

TEST(Load, SchemaAndDecoding) {
  // Each change edits the parsed document before it is written out. The case with revision 1.0
  // separates two stages, as JSON Schema counts 1.0 as an integer but the decoder does not accept
  // that spelling.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {"revision 1.0 passes the schema, fails decoding", [](Json& c) { c["revision"] = 1.0; },
       "product catalog: parse JSON: ..."},
      {"revision 0 fails the schema", [](Json& c) { c["revision"] = 0; }, "catalog schema: ..."},
      {"empty product list", [](Json& c) { c["products"] = Json::array(); }, "ok"},
      {"product with empty actions, no assets or details",
       [](Json& c) {
         c["products"][0]["actions"] = Json::array();
         // Details go as well, since an action block in them would no longer find its action and
         // would fail for a different reason.
         c["products"][0].erase("details");
       },
       "ok"},
      {"product without actions", [](Json& c) { c["products"][0].erase("actions"); }, "catalog schema: ..."},
      {"unknown catalog key", [](Json& c) { c["extra"] = 1; }, "catalog schema: ..."},
      {"unknown product key", [](Json& c) { c["products"][1]["extra"] = 1; }, "catalog schema: ..."},
      {"unknown action key", [](Json& c) { c["products"][0]["actions"][0]["Extra"] = ""; }, "catalog schema: ..."},
      {"catalog version 1.1", [](Json& c) { c["catalog_version"] = "1.1"; }, "catalog schema: ..."},
      {"name of 101 characters", [](Json& c) { c["products"][0]["name"] = std::string(101, 'n'); },
       "catalog schema: ..."},
      {"name of 100 two-byte characters",
       [](Json& c) {
         std::string name;
         // One character in two bytes: 100 rounds give 200 bytes, which pass only if the limit of
         // 100 counts characters.
         for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
         c["products"][0]["name"] = name;
       },
       "ok"},
      {"name of 101 two-byte characters",
       [](Json& c) {
         std::string name;
         // One round more makes 101 characters, just over the limit.
         for (int i = 0; i < 101; ++i) name += "\xc3\xa9";
         c["products"][0]["name"] = name;
       },
       "catalog schema: ..."},
      {"minimum version with a v", [](Json& c) { c["products"][0]["min_quorvantide_version"] = "v1.0.0"; },
       "catalog schema: ..."},
      {"asset of 5 MiB and one byte",
       [](Json& c) {
         // Only the size is out of range, 5 * 1024 * 1024 + 1 = 5242881; the hash has its full 64
         // hex digits.
         c["products"][0]["assets"] = Json::array(
             {Json{{"sha256", "sha256:" + std::string(64, 'a')}, {"content_type", "image/png"}, {"bytes", 5242881}}});
       },
       "catalog schema: ..."},
      {"action destination is not asserted as a uri",
       [](Json& c) { c["products"][0]["actions"][1]["destination"] = "not a uri"; },
       "product catalog: product 0: action 1: external destination \"not a uri\" is not a secure web address"},
  };
  for (const auto& c : cases) {
    // A new document for every case keeps one change from leaking into the next.
    Json doc = ValidCatalog();
    c.change(doc);
    std::string got = LoadError(Text(doc));
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  std::string exponent = Text(ValidCatalog());
  // Edited as text because a Json number would not keep the spelling 1e0. The 12 is the length of
  // "revision":1 with its quotes; if Text wrote a blank after the colon, find would return npos
  // and replace would throw.
  exponent.replace(exponent.find("\"revision\":1"), 12, "\"revision\":1e0");
  EXPECT_TRUE(LoadError(exponent).starts_with("product catalog: parse JSON: ")) << LoadError(exponent);
}

TEST(Load, ConcurrentFirstCallersShareOneSchema) {
  std::string text = Text(ValidCatalog());
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time; text needs no lock, as they only read
  // it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread makes its own validator, so what they have in common is the state behind Load,
      // not an object of this test.
      if (Consumer().Load(text)) ++ok;
    });
  }
  // All threads must be joined before ok is read and before the locals they captured by reference
  // go away; destroying a thread that is still joinable would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace seam::productcatalog
