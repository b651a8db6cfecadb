// The rules beyond the schema, each shown by one change of a valid catalog.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/testing/builders.h"

namespace seam::productcatalog {
namespace {

using testing::Json;
using testing::Text;
using testing::ValidCatalog;

// Two digests of the same form and length that differ in their repeated letter. The asset tests
// give one to each product, so a mix-up between products shows.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// The defaults let a case vary a single field. The duplicate-asset case passes another content
// type with the same digest, which shows that the digest alone decides what a duplicate is.
Json AssetJSON(const std::string& digest, const char* type = "image/png", int bytes = 10) {
  return Json{{"sha256", digest}, {"content_type", type}, {"bytes", bytes}};
}

errors::Result<ProductCatalog> LoadWith(const Json& doc, std::string mode = "consumer",
                                        std::string version = "0.39.5") {
  auto v = NewValidator({.Mode = std::move(mode), .ClientVersion = std::move(version)});
  if (!v) return v.error();
  return v->Load(Text(doc));
}

// The change edits a fresh valid catalog in place. The wanted text is either "ok" or the complete
// error message, so a reworded message or another product index fails the case.
struct RuleCase {
  const char* name;
  std::function<void(Json&)> change;
  std::string want;
};

// The catalog is built anew inside the loop, so one case's change can't leak into the next. EXPECT
// rather than ASSERT lets the remaining cases run after a mismatch, and the case name tells which
// one failed.
void RunCases(const std::vector<RuleCase>& cases, const std::string& mode = "consumer") {
  for (const auto& c : cases) {
    Json doc = ValidCatalog();
    c.change(doc);
    auto got = LoadWith(doc, mode);
    EXPECT_EQ(got ? "ok" : got.error().Message(), c.want) << c.name;
  }
}

// Both return references into the document, so assigning through them changes it. The indexes
// follow the order in ValidCatalog, zevko at 0 and saxel at 1, and the messages below name
// products by these numbers. Operator [] on a missing key inserts it, which is how a case adds a
// field such as "assets" that the builder leaves out.
Json& Zevko(Json& c) { return c["products"][0]; }
Json& Saxel(Json& c) { return c["products"][1]; }

TEST(Rules, Catalog) {
  // A duplicate app is reported for the catalog as a whole, without a product index, while a fault
  // inside one product carries the prefix "product 1:".
  RunCases({
      {"duplicate app", [](Json& c) { Saxel(c)["app"] = "zevko"; },
       "product catalog: duplicate product app \"zevko\""},
      {"a failing product is named by its index", [](Json& c) { Saxel(c)["name"] = "a\tb"; },
       "product catalog: product 1: name and summary are required"},
  });
}

TEST(Rules, ProductTexts) {
  // Text() writes a tab as a JSON escape, so the document stays well-formed and it is the decoded
  // value that gets refused. Unsafe text shares one message with missing text. The version cases
  // expect the refused version quoted in the message, and they show that a leading zero counts as
  // a fault in the core numbers and in a numeric pre-release part alike.
  RunCases({
      {"tab in name", [](Json& c) { Zevko(c)["name"] = "a\tb"; },
       "product catalog: product 0: name and summary are required"},
      {"zero-width space in summary", [](Json& c) { Zevko(c)["summary"] = "a\u200bb"; },
       "product catalog: product 0: name and summary are required"},
      {"bidi override in summary", [](Json& c) { Zevko(c)["summary"] = "a\u202eb"; },
       "product catalog: product 0: name and summary are required"},
      {"C1 control in name", [](Json& c) { Zevko(c)["name"] = "a\u0085b"; },
       "product catalog: product 0: name and summary are required"},
      {"accents and CJK are fine", [](Json& c) { Zevko(c)["name"] = "Zévko 日本"; }, "ok"},
      {"leading zero in minimum", [](Json& c) { Zevko(c)["min_quorvantide_version"] = "0.01.0"; },
       "product catalog: product 0: min_quorvantide_version \"0.01.0\" is not valid SemVer"},
      {"zero-led numeric pre-release", [](Json& c) { Zevko(c)["min_quorvantide_version"] = "1.0.0-01"; },
       "product catalog: product 0: min_quorvantide_version \"1.0.0-01\" is not valid SemVer"},
      {"empty pre-release identifier", [](Json& c) { Zevko(c)["min_quorvantide_version"] = "1.0.0-a..b"; },
       "product catalog: product 0: min_quorvantide_version \"1.0.0-a..b\" is not valid SemVer"},
  });
}

TEST(Rules, Capabilities) {
  // These cases run as a consumer with client 0.39.5. An unknown capability is reported before the
  // actions matter, and a managed action must name a capability that its own product declares:
  // "update" is a known one, yet it fails because the product lists just "install" and "launch".
  // An erased capability reads as the empty string in the message.
  RunCases({
      {"duplicate capability", [](Json& c) { Zevko(c)["required_capabilities"] = {"install", "install"}; },
       "product catalog: product 0: duplicate capability \"install\""},
      {"unknown capability the client could act on",
       [](Json& c) { Zevko(c)["required_capabilities"] = {"install", "teleport"}; },
       "product catalog: product 0: unknown capability \"teleport\" requires a newer Quorvantide version"},
      {"unknown capability of a product needing a newer program",
       [](Json& c) {
         // The unknown capability is excused here because the minimum 0.40.0 is above the client
         // 0.39.5. The case before has the same list with the builder's minimum 0.1.0 and is
         // refused, so both assignments are needed to reach "ok".
         Zevko(c)["required_capabilities"] = {"install", "teleport"};
         Zevko(c)["min_quorvantide_version"] = "0.40.0";
       },
       "ok"},
      {"managed action with a known but undeclared capability",
       [](Json& c) { Zevko(c)["actions"][0]["capability"] = "update"; },
       "product catalog: product 0: action 0: managed capability \"update\" is not declared by this product"},
      {"managed action without capability", [](Json& c) { Zevko(c)["actions"][0].erase("capability"); },
       "product catalog: product 0: action 0: managed capability \"\" is not declared by this product"},
      {"managed action with a destination",
       [](Json& c) { Zevko(c)["actions"][0]["destination"] = "https://www.ostrevale.com/"; },
       "product catalog: product 0: action 0: managed action must not declare an external destination"},
  });
  // A second run is needed because the mode is set for a whole run.
  RunCases(
      {
          {"publication mode refuses an unknown capability always",
           [](Json& c) {
             // A minimum of 9.0.0 is far above the client 0.39.5 that LoadWith still passes, which
             // would excuse the capability for a consumer. The message also lacks the advice about
             // a newer version.
             Zevko(c)["required_capabilities"] = {"install", "teleport"};
             Zevko(c)["min_quorvantide_version"] = "9.0.0";
           },
           "product catalog: product 0: unknown capability \"teleport\""},
      },
      "publication");
}

TEST(Rules, Actions) {
  // The inner lambda captures the URL by value, since the parameter is gone by the time RunCases
  // calls the change. Action 1 is the external "learn" action of the builder; action 0 is the
  // managed one.
  auto destination = [](std::string url) {
    return [url](Json& c) { Zevko(c)["actions"][1]["destination"] = url; };
  };
  // The expected message is built with errors::Quote, so the case with a tab doesn't depend on how
  // that function writes one.
  auto insecure = [](const std::string& url) {
    return "product catalog: product 0: action 1: external destination " + errors::Quote(url) +
           " is not a secure web address";
  };
  RunCases({
      {"label of 101 characters", [](Json& c) { Zevko(c)["actions"][0]["label"] = std::string(101, 'l'); },
       "product catalog: product 0: action 0: id and label are required"},
      {"id with a line break", [](Json& c) { Zevko(c)["actions"][0]["id"] = "a\nb"; },
       "product catalog: product 0: action 0: id and label are required"},
      {"duplicate action id", [](Json& c) { Zevko(c)["actions"][1]["id"] = "install"; },
       "product catalog: product 0: duplicate action id \"install\""},
      {"external without purpose", [](Json& c) { Zevko(c)["actions"][1].erase("purpose"); },
       "product catalog: product 0: action 1: external action purpose \"\" is invalid"},
      {"external with a capability", [](Json& c) { Zevko(c)["actions"][1]["capability"] = "install"; },
       "product catalog: product 0: action 1: external action purpose \"learn-more\" is invalid"},
      {"upper-case scheme", destination("HTTPS://www.ostrevale.com/x"), "ok"},
      {"http", destination("http://www.ostrevale.com/x"), insecure("http://www.ostrevale.com/x")},
      {"user information", destination("https://user@www.ostrevale.com/"),
       insecure("https://user@www.ostrevale.com/")},
      {"empty user information", destination("https://@www.ostrevale.com/"),
       insecure("https://@www.ostrevale.com/")},
      {"no host", destination("https:///path"), insecure("https:///path")},
      {"relative", destination("/path"), insecure("/path")},
      {"tab", destination("https://www.ostrevale.com/\tx"), insecure("https://www.ostrevale.com/\tx")},
      {"2,049 characters", destination("https://a.com/" + std::string(2049 - 14, 'x')),
       insecure("https://a.com/" + std::string(2049 - 14, 'x'))},
      {"2,048 characters", destination("https://a.com/" + std::string(2048 - 14, 'x')), "ok"},
  });
}

TEST(Rules, AssetsAndDetailBlocks) {
  // Replaces the whole list, so none of the builder's own blocks remain to affect the result.
  auto details = [](Json blocks) { return [blocks](Json& c) { Zevko(c)["details"] = blocks; }; };
  // Each product gets its own asset, A for zevko and B for saxel. An image block in zevko that
  // names B therefore points at an asset the catalog has, but not the block's own product.
  auto with_asset = [](Json blocks) {
    return [blocks](Json& c) {
      Zevko(c)["assets"] = Json::array({AssetJSON(kDigestA)});
      Saxel(c)["assets"] = Json::array({AssetJSON(kDigestB)});
      Zevko(c)["details"] = blocks;
    };
  };
  // The items themselves are valid text, so the count of 21 is the one fault.
  std::vector<std::string> items21(21, "item");
  // Fields that don't belong to a block type are refused with that type's message, as for a
  // heading with a label or a list with a text, but an empty string counts as absent. The
  // paragraph limit is shown from both sides: 2,000 characters pass and 2,001 fail.
  RunCases({
      {"duplicate asset",
       [](Json& c) { Zevko(c)["assets"] = Json::array({AssetJSON(kDigestA), AssetJSON(kDigestA, "image/jpeg")}); },
       "product catalog: product 0: duplicate asset \"" + kDigestA + "\""},
      {"same image in two products", [](Json& c) {
         // Assets must be unique within a product, not across the catalog, so the digest refused
         // twice in one product is accepted once in each of two.
         Zevko(c)["assets"] = Json::array({AssetJSON(kDigestA)});
         Saxel(c)["assets"] = Json::array({AssetJSON(kDigestA)});
       }, "ok"},
      {"paragraph with a line break", details({Json{{"type", "paragraph"}, {"text", "a\nb"}}}),
       "product catalog: product 0: paragraph text is invalid"},
      {"paragraph of 2,000 characters", details({Json{{"type", "paragraph"}, {"text", std::string(2000, 'p')}}}),
       "ok"},
      {"paragraph of 2,001 characters", details({Json{{"type", "paragraph"}, {"text", std::string(2001, 'p')}}}),
       "product catalog: product 0: paragraph text is invalid"},
      {"empty heading", details({Json{{"type", "heading"}}}), "product catalog: product 0: heading text is invalid"},
      {"heading with a label", details({Json{{"type", "heading"}, {"text", "h"}, {"label", "x"}}}),
       "product catalog: product 0: heading text is invalid"},
      {"heading with an empty label counts as without", details({Json{{"type", "heading"}, {"text", "h"}, {"label", ""}}}),
       "ok"},
      {"list of 21 items", details({Json{{"type", "list"}, {"items", items21}}}),
       "product catalog: product 0: list item count is invalid"},
      {"list with a text", details({Json{{"type", "list"}, {"items", {"a"}}, {"text", "t"}}}),
       "product catalog: product 0: list item count is invalid"},
      {"list with an empty item", details({Json{{"type", "list"}, {"items", {"a", ""}}}}),
       "product catalog: product 0: list item is invalid"},
      {"fact without value", details({Json{{"type", "fact"}, {"label", "l"}}}),
       "product catalog: product 0: fact is invalid"},
      {"fact with a soft hyphen", details({Json{{"type", "fact"}, {"label", "l"}, {"value", "a\u00adb"}}}),
       "product catalog: product 0: fact is invalid"},
      {"image of its own product", with_asset({Json{{"type", "image"}, {"asset", kDigestA}, {"alt", "Zevko"}}}), "ok"},
      {"image of another product", with_asset({Json{{"type", "image"}, {"asset", kDigestB}, {"alt", "Saxel"}}}),
       "product catalog: product 0: image detail is invalid"},
      {"image without alt", with_asset({Json{{"type", "image"}, {"asset", kDigestA}}}),
       "product catalog: product 0: image detail is invalid"},
      {"action block of an unknown action", details({Json{{"type", "action"}, {"action_id", "nope"}}}),
       "product catalog: product 0: action detail references an unavailable action"},
      {"paragraph with a line separator", details({Json{{"type", "paragraph"}, {"text", "a\u2028b"}}}),
       "product catalog: product 0: paragraph text is invalid"},
  });
}

TEST(ConsumerAdjustments, ProductNeedingANewerProgram) {
  Json doc = ValidCatalog();
  Zevko(doc)["min_quorvantide_version"] = "0.40.0";
  // Action blocks alternate with text blocks, so the checks below show that removal keeps the
  // order of what is left.
  Zevko(doc)["details"] = Json::array({
      Json{{"type", "heading"}, {"text", "one"}},
      Json{{"type", "action"}, {"action_id", "install"}},
      Json{{"type", "paragraph"}, {"text", "two"}},
      Json{{"type", "action"}, {"action_id", "learn"}},
  });
  auto catalog = LoadWith(doc, "consumer", "0.39.5");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const Product& zevko = catalog->Products->at(0);
  EXPECT_TRUE(zevko.RequiresQuorvantideUpdate);
  // The actions become absent rather than an empty list, so a reader must test for presence before
  // using them.
  EXPECT_FALSE(zevko.Actions.has_value());
  ASSERT_TRUE(zevko.Details);
  // Four blocks less the two action blocks leave the heading and the paragraph.
  ASSERT_EQ(zevko.Details->size(), 2u);
  EXPECT_EQ(zevko.Details->at(0).Text, "one");
  EXPECT_EQ(zevko.Details->at(1).Text, "two");
  // The other product keeps the builder's minimum 0.1.0; the adjustment is made for each product
  // by itself.
  EXPECT_FALSE(catalog->Products->at(1).RequiresQuorvantideUpdate);

  // Publication mode changes nothing.
  auto published = LoadWith(doc, "publication", "");
  // Publication mode also accepts the empty client version passed above.
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->Products->at(0).RequiresQuorvantideUpdate);
  EXPECT_EQ(published->Products->at(0).Actions->size(), 2u);
}

TEST(ConsumerAdjustments, MinimumAtOrBelowTheClient) {
  // An equal minimum needs no update, and 0.39.5-rc.1 ranks below 0.39.5 because a pre-release
  // comes before its release.
  for (std::string minimum : {"0.39.5", "0.39.5-rc.1", "0.1.0"}) {
    Json doc = ValidCatalog();
    Zevko(doc)["min_quorvantide_version"] = minimum;
    auto catalog = LoadWith(doc, "consumer", "0.39.5");
    ASSERT_TRUE(catalog) << minimum;
    EXPECT_FALSE(catalog->Products->at(0).RequiresQuorvantideUpdate) << minimum;
    EXPECT_EQ(catalog->Products->at(0).Actions->size(), 2u) << minimum;
  }
  // 1.2 as client counts as 1.2.0.
  Json doc = ValidCatalog();
  Zevko(doc)["min_quorvantide_version"] = "1.2.0";
  auto catalog = LoadWith(doc, "consumer", "1.2");
  ASSERT_TRUE(catalog);
  EXPECT_FALSE(catalog->Products->at(0).RequiresQuorvantideUpdate);
}

TEST(ConsumerAdjustments, ActionBlockOfARemovedActionIsValidAndRemoved) {
  Json doc = ValidCatalog();
  Zevko(doc)["min_quorvantide_version"] = "1.0.0";
  // The block names "learn", which exists in the document but is withheld from this client.
  // References must be checked before actions are removed; in the other order this catalog would
  // fail with "references an unavailable action".
  Zevko(doc)["details"] = Json::array({Json{{"type", "action"}, {"action_id", "learn"}}});
  auto catalog = LoadWith(doc);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  // A present list whose every block went stays a present, empty list.
  ASSERT_TRUE(catalog->Products->at(0).Details);
  EXPECT_TRUE(catalog->Products->at(0).Details->empty());
}

}  // namespace
}  // namespace seam::productcatalog
