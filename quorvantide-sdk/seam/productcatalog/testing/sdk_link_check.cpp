// Links the product catalog package with SDK packages only; the build fails
// if it ever reaches for a program-internal library.
#include <cstdio>

#include "seam/productcatalog/productcatalog.h"

int main() {
  auto validator = seam::productcatalog::NewValidator({.Mode = "consumer", .ClientVersion = "1.0.0"});
  if (!validator) return 1;
  auto catalog = validator->Load(R"({"catalog_version":"1.0","revision":1,"products":[]})");
  std::puts(catalog ? "ok" : catalog.error().Message().c_str());
  return catalog ? 0 : 1;
}
