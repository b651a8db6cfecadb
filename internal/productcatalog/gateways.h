// The catalog's action gateways, through which the product hub acts on a
// catalog action: the external destination gateway opens the maker's web
// page of an "external" action in the system browser, and the managed
// gateway tells whether a "managed" action may run for a product.
//
// Both read the catalog through the catalog service's State at the moment
// of the question and keep nothing of their own; they may be called from
// any task at once. The external gateway tests the address again with the
// store's approved-address test before anything is sent or opened, checks
// that the page answers a HEAD request (any status, redirects not
// followed), and hands the browser the catalog's address itself. Callers
// must not hold a lock that the hub's busy probe takes (State runs it).
//
//   auto destination = productcatalog::NewExternalDestinationGateway(catalog, opener);
//   auto result = destination->Open(ctx, "zevko", "learn");   // {opened, retry, reason}
//   productcatalog::ManagedGateway managed(catalog, productcatalog::DefaultLocalRegistry());
//   managed.Allows("saxel", "uninstall", "saxel");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "httpsclient/httpsclient.h"
#include "productcatalog/local_registry.h"
#include "productcatalog/service.h"
#include "seam/errors/errors.h"

namespace productcatalog {

inline constexpr std::string_view ReasonDestinationUnavailable = "This destination is unavailable. Try again.";
inline constexpr std::chrono::seconds destinationRequestTimeout{10};

// What the hub hands back to the page; keys "opened", "retry", "reason".
struct DestinationResult {
  bool Opened = false;  // the browser was asked to open the page
  bool Retry = false;   // trying again may help
  std::string Reason;   // the user sentence, empty on success

  bool operator==(const DestinationResult&) const = default;
};
nlohmann::ordered_json ToJSON(const DestinationResult& result);
void to_json(nlohmann::json& j, const DestinationResult& result);

// Opens an address with the system's default handler (the program passes
// its browser opener; tests a fake).
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  virtual errors::Result<void> OpenURL(const std::string& address) const = 0;
};

// The hub's view of the two gateways. They are declared here, beside their
// implementations, so that the catalog needs nothing of the hub.
class CatalogDestinationGateway {
 public:
  virtual ~CatalogDestinationGateway() = default;
  virtual DestinationResult Open(const context::Context& ctx, const std::string& product_id,
                                 const std::string& action_id) const = 0;
};

class CatalogManagedGateway {
 public:
  virtual ~CatalogManagedGateway() = default;
  virtual bool Allows(const std::string& product_id, const std::string& capability,
                      const std::string& observed_app_id) const = 0;
};

// Sends the HEAD request of Open: an answer of any status is success; no
// answer (transport failure, time limit, the caller's deadline) is the
// error. The program's sender is the HTTPS client with a 10 s limit that
// follows no redirect.
using HeadSender = std::function<errors::Result<void>(const context::Context& ctx, const std::string& url)>;

// The program's sender: the HTTPS client with these options (10 s per
// request by default), which follows no redirect; its construction error
// otherwise.
errors::Result<HeadSender> NewHeadSender(httpsclient::Options http = {});

class ExternalDestinationGateway final : public CatalogDestinationGateway {
 public:
  ExternalDestinationGateway(std::shared_ptr<Service> service, std::shared_ptr<const URLOpener> opener,
                             HeadSender head);

  DestinationResult Open(const context::Context& ctx, const std::string& product_id,
                         const std::string& action_id) const override;

 private:
  std::shared_ptr<Service> service_;
  std::shared_ptr<const URLOpener> opener_;
  HeadSender head_;
};

// The gateway with its own sender (NewHeadSender with http). When that
// cannot be built the gateway has none and every Open fails.
std::shared_ptr<ExternalDestinationGateway> NewExternalDestinationGateway(std::shared_ptr<Service> service,
                                                                          std::shared_ptr<const URLOpener> opener,
                                                                          httpsclient::Options http = {});

class ManagedGateway final : public CatalogManagedGateway {
 public:
  ManagedGateway(std::shared_ptr<Service> service, LocalRegistry registry);

  bool Allows(const std::string& product_id, const std::string& capability,
              const std::string& observed_app_id) const override;

 private:
  std::shared_ptr<Service> service_;
  LocalRegistry registry_;
};

// The capability of the managed action action_id of product_id, when the
// catalog offers it on an available product that needs no newer program,
// the registry holds it for that product, and observed_app_id is exactly
// product_id; nullopt otherwise.
std::optional<std::string> ResolveManagedCapability(Service* service, const LocalRegistry& registry,
                                                    std::string_view product_id, std::string_view action_id,
                                                    std::string_view observed_app_id);

}  // namespace productcatalog
