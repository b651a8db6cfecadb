/*
 * Pins the exact text that Marshal writes, key order included. One catalog holds a product with
 * its lists filled and a copy with them absent, and a second check covers the default-made record.
 */
#include <gtest/gtest.h>

#include "seam/productcatalog/productcatalog.h"

namespace seam::productcatalog {
namespace {

TEST(Marshal, ExactBytes) {
  ProductCatalog c;
  c.CatalogVersion = "1.0";
  c.Revision = 4;
  Product p;
  p.App = "saxel";
  p.Lifecycle = "available";
  p.Name = "Saxel";
  p.Summary = "S";
  p.Platforms = {"windows"};
  // RequiredCapabilities is left unset, yet the expected text has it as [], because plain vectors
  // are written even when empty.
  p.MinQuorvantideVersion = "0.1.0";
  p.Assets = std::vector<Asset>{{"sha256:" + std::string(64, 'a'), "image/png", 10}};
  Action install;
  install.ID = "i";
  install.Kind = "managed";
  install.Capability = "install";
  // Purpose and Destination stay empty, so their keys must be missing from the expected action.
  install.Label = "Install";
  p.Actions = std::vector<Action>{install};
  // The two blocks use different optional keys: the list carries only items and the heading only
  // text.
  DetailBlock list, heading;
  list.Type = "list";
  list.Items = {"a", "b"};
  heading.Type = "heading";
  heading.Text = "H";
  p.Details = std::vector<DetailBlock>{list, heading};
  p.RequiresQuorvantideUpdate = true;  // never written
  // The copy is taken after p is complete, so apart from the app and the three lists reset below
  // it must give the same text.
  Product bare = p;
  bare.App = "corvinel";
  bare.Assets.reset();
  bare.Details.reset();
  bare.Actions.reset();
  c.Products = std::vector<Product>{p, bare};
  EXPECT_EQ(Marshal(c),
            R"({"catalog_version":"1.0","revision":4,"products":[)"
            R"({"app":"saxel","lifecycle":"available","name":"Saxel","summary":"S","platforms":["windows"],)"
            R"("required_capabilities":[],"min_quorvantide_version":"0.1.0",)"
            R"("assets":[{"sha256":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","content_type":"image/png","bytes":10}],)"
            R"("details":[{"type":"list","items":["a","b"]},{"type":"heading","text":"H"}],)"
            R"("actions":[{"id":"i","kind":"managed","capability":"install","label":"Install"}]},)"
            R"({"app":"corvinel","lifecycle":"available","name":"Saxel","summary":"S","platforms":["windows"],)"
            R"("required_capabilities":[],"min_quorvantide_version":"0.1.0","assets":null,"details":null,"actions":null}]})");
  EXPECT_EQ(Marshal(ProductCatalog{}), R"({"catalog_version":"","revision":0,"products":null})");
}

}  // namespace
}  // namespace seam::productcatalog
