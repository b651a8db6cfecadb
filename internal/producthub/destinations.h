// Allow-listed web pages the page may open by a destination id: the
// product and waitlist pages of the catalog's products and the pages of
// Zevko's extensions. Only ids of the compiled-in list with an https
// address on the product's web domain (exactly) or on the maker's domain
// (or below it) are ever handed to the browser; the address is checked
// again on every open. The gateway keeps a copy of its table and no other
// state; it may be called from any task.
//
//   auto gateway = producthub::NewDestinationGateway({{"saxel-product", url}}, opener, domains);
//   bool opened = (*gateway)->Open("saxel-product");
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "productcatalog/gateways.h"
#include "seam/errors/errors.h"

namespace producthub {

inline const errors::Error ErrDestinationNotApproved = errors::New("producthub: destination ID is not approved");
inline const errors::Error ErrDestinationURLNotApproved =
    errors::New("producthub: destination URL is not an approved Ostrevale HTTPS URL");

// The deployment's two web domains.
struct WebDomains {
  std::string product;  // approved exactly, not its subdomains
  std::string maker;    // approved with its subdomains
};

// The compiled-in destination ids.
const std::set<std::string, std::less<>>& approvedDestinationIDs();

// Whether address is an https page of the product's web domain or of the
// maker's domain (or a subdomain of it), without user information, on the
// default port.
bool approvedMakerURL(std::string_view address, const WebDomains& domains);

class DestinationGateway {
 public:
  DestinationGateway(std::map<std::string, std::string> urls, std::shared_ptr<const productcatalog::URLOpener> opener,
                     WebDomains domains);

  // True exactly when the page was handed to the opener without error.
  bool Open(std::string_view id) const;

 private:
  std::map<std::string, std::string, std::less<>> urls_;
  std::shared_ptr<const productcatalog::URLOpener> opener_;
  WebDomains domains_;
};

// A gateway over a copy of urls, or the first refused entry's error.
errors::Result<std::shared_ptr<DestinationGateway>> NewDestinationGateway(
    const std::map<std::string, std::string>& urls, std::shared_ptr<const productcatalog::URLOpener> opener,
    WebDomains domains);

}  // namespace producthub
