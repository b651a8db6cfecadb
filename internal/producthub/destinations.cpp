/*
 * Decides which web pages may reach the browser and hands them to the opener. The factory checks a
 * whole table of ids and addresses before it builds a gateway; the constructor checks nothing
 * itself. Open repeats both checks on its own copy of the table, so a gateway built directly is
 * held to the same rules.
 */
#include "producthub/destinations.h"

#include "productcatalog/store.h"
#include "seam/productcatalog/url.h"

namespace producthub {

namespace sdk = seam::productcatalog;

const std::set<std::string, std::less<>>& approvedDestinationIDs() {
  static const std::set<std::string, std::less<>> ids{
      "saxel-product",          "saxel-waitlist",          "corvinel-product",
      "corvinel-waitlist",      "tessary-product",         "tessary-waitlist",
      "lumbrel-product",        "lumbrel-waitlist",        "zevko-extension-connectors",
      "zevko-extension-agents", "zevko-extension-templates",
  };
  return ids;
}

bool approvedMakerURL(std::string_view address, const WebDomains& domains) {
  // The catalog's rule covers the maker's domain and every check of the
  // address's form; the product's domain passes it only as an exact host.
  if (productcatalog::approvedMakerURL(address, domains.maker)) return true;
  if (!productcatalog::approvedMakerURL(address, domains.product)) return false;
  auto url = sdk::ParseURL(address);
  return url && sdk::LowerASCII(url->Hostname) == sdk::LowerASCII(domains.product);
}

DestinationGateway::DestinationGateway(std::map<std::string, std::string> urls,
                                       std::shared_ptr<const productcatalog::URLOpener> opener, WebDomains domains)
    : urls_(urls.begin(), urls.end()), opener_(std::move(opener)), domains_(std::move(domains)) {}

bool DestinationGateway::Open(std::string_view id) const {
  if (!opener_ || !approvedDestinationIDs().contains(id)) return false;
  auto found = urls_.find(id);
  if (found == urls_.end() || !approvedMakerURL(found->second, domains_)) return false;
  return opener_->OpenURL(found->second).has_value();
}

errors::Result<std::shared_ptr<DestinationGateway>> NewDestinationGateway(
    const std::map<std::string, std::string>& urls, std::shared_ptr<const productcatalog::URLOpener> opener,
    WebDomains domains) {
  // The map is walked in ascending id order, and an entry's id is tested before its address. One
  // refused entry means no gateway at all; an empty table is accepted.
  for (const auto& [id, url] : urls) {
    if (!approvedDestinationIDs().contains(id)) return std::unexpected(ErrDestinationNotApproved);
    if (!approvedMakerURL(url, domains)) return std::unexpected(ErrDestinationURLNotApproved);
  }
  return std::make_shared<DestinationGateway>(urls, std::move(opener), std::move(domains));
}

}  // namespace producthub
