/*
 * Lookups take string views without building a string and do not insert, so an unknown app simply
 * answers false.
 */
#include "productcatalog/local_registry.h"

#include "appdescriptor/appdescriptor.h"

namespace productcatalog {

bool LocalRegistry::Supports(std::string_view app_id, std::string_view capability) const {
  auto entry = products.find(app_id);
  return entry != products.end() && entry->second.Capabilities.contains(capability);
}

bool LocalRegistry::IdentityMatches(std::string_view expected, std::string_view observed) const {
  return products.contains(expected) && observed == expected;
}

LocalRegistry DefaultLocalRegistry() {
  LocalRegistry registry;
  registry.products["zevko"] = LocalProduct{"zevko", {"install", "launch", "update"}};
  for (const appdescriptor::Descriptor& d : appdescriptor::All()) {
    if (d.LifecycleKind != appdescriptor::LifecycleVerbsV1 || d.AppID.empty()) continue;
    // Assigning by key replaces, so a later descriptor with the same id, even "zevko", takes over
    // the whole entry, its capabilities included.
    registry.products[d.AppID] = LocalProduct{d.AppID, {"install", "launch", "update", "uninstall"}};
  }
  return registry;
}

}  // namespace productcatalog
