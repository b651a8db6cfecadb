// The local registry: which managed capabilities this program can carry out
// for which app. A catalog may offer a managed action only where this
// registry holds its capability; the catalog alone never decides.
//
// DefaultLocalRegistry builds it from the compiled app descriptors: Zevko
// can be installed, launched and updated (its removal is not a catalog
// action), and every verbs-v1 app, blocked or not, also removed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace productcatalog {

struct LocalProduct {
  std::string App;
  std::set<std::string, std::less<>> Capabilities;

  bool operator==(const LocalProduct&) const = default;
};

struct LocalRegistry {
  // App id to its entry; no entry has an empty app id.
  std::map<std::string, LocalProduct, std::less<>> products;

  // The entry of app_id holds capability.
  bool Supports(std::string_view app_id, std::string_view capability) const;
  // There is an entry for expected and observed is exactly expected.
  bool IdentityMatches(std::string_view expected, std::string_view observed) const;
};

LocalRegistry DefaultLocalRegistry();

}  // namespace productcatalog
