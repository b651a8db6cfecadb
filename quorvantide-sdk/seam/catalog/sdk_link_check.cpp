// Links the feed package with SDK packages only; the build fails if it
// ever reaches for a program-internal library.
#include <cstdio>

#include "seam/catalog/catalog.h"

int main() {
  auto feed = catalog::Load(R"({"catalog_version":"1.0","apps":[]})");
  std::puts(feed ? "ok" : feed.error().Message().c_str());
  return feed ? 0 : 1;
}
