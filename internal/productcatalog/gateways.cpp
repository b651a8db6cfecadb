/*
 * Answers the product hub's questions about catalog actions from the catalog service's current
 * snapshot. Opening an external action looks up its destination, tests the address, asks the page
 * for an answer and only then calls the browser opener, and a failure at any step gives the same
 * result. For a managed action, Allows finds the actions with the wanted capability and leaves the
 * verdict on each to ResolveManagedCapability, which also consults the local registry.
 */
#include "productcatalog/gateways.h"

namespace productcatalog {
namespace {

// Every failure of Open gives this one result, so the caller cannot tell which step refused, and
// is always told that a retry may help.
DestinationResult Unavailable() { return DestinationResult{false, true, std::string(ReasonDestinationUnavailable)}; }

// The destination of the first external action action_id of the first
// product whose app is product_id that has one.
std::optional<std::string> ExternalDestination(const ServiceSnapshot& snapshot, std::string_view product_id,
                                               std::string_view action_id) {
  if (!snapshot.Catalog.Products) return std::nullopt;
  for (const Product& product : *snapshot.Catalog.Products) {
    if (product.App != product_id || !product.Actions) continue;
    for (const Action& action : *product.Actions) {
      // Both tests must hold; an action with the right ID but another kind is passed over and the
      // search goes on, into later products with the same app too.
      if (action.ID == action_id && action.Kind == "external") return action.Destination;
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DestinationResult& result) {
  // An ordered object writes its keys in the order they are set here: opened, retry, reason.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["opened"] = result.Opened;
  j["retry"] = result.Retry;
  j["reason"] = result.Reason;
  return j;
}

// Lets nlohmann::json convert the type implicitly. The plain json type sorts its keys, so the
// order set by ToJSON is lost on this way.
void to_json(nlohmann::json& j, const DestinationResult& result) { j = nlohmann::json(ToJSON(result)); }

ExternalDestinationGateway::ExternalDestinationGateway(std::shared_ptr<Service> service,
                                                       std::shared_ptr<const URLOpener> opener, HeadSender head)
    : service_(std::move(service)), opener_(std::move(opener)), head_(std::move(head)) {}

DestinationResult ExternalDestinationGateway::Open(const context::Context& ctx, const std::string& product_id,
                                                   const std::string& action_id) const {
  // head_ is empty when the gateway was built without a working sender.
  if (!service_ || !opener_ || !head_) return Unavailable();
  // The destination comes back as a copy, so it outlives the temporary snapshot it was found in.
  auto destination = ExternalDestination(service_->State(), product_id, action_id);
  if (!destination) return Unavailable();
  // The approved-address test once more, with the one maker's domain the
  // store accepted the catalog under; without a store nothing is approved.
  auto store = service_->store();
  if (!store || !approvedMakerURL(*destination, store->makerDomain())) return Unavailable();
  // Comes after the address test, so no request goes to an address that was not approved, and
  // before the opener, so the browser is not sent to a page that gives no answer.
  if (!head_(ctx, *destination)) return Unavailable();
  if (!opener_->OpenURL(*destination)) return Unavailable();
  return DestinationResult{true, false, ""};
}

errors::Result<HeadSender> NewHeadSender(httpsclient::Options http) {
  auto client = TRY(httpsclient::Client::New(std::move(http)));
  // The sender owns its client and reuses it for each call. Because HeadSender is a std::function,
  // what the lambda captures must be copyable.
  return HeadSender([client = std::move(client)](const context::Context& ctx,
                                                 const std::string& url) -> errors::Result<void> {
    // Any answer counts, redirects included; a HEAD answer has no body to read.
    auto answer = client.Head(ctx, url);
    if (!answer) return answer.error();
    return errors::Ok();
  });
}

std::shared_ptr<ExternalDestinationGateway> NewExternalDestinationGateway(std::shared_ptr<Service> service,
                                                                          std::shared_ptr<const URLOpener> opener,
                                                                          httpsclient::Options http) {
  HeadSender head;
  // A construction error is dropped here: head stays empty, and Open then refuses before it looks
  // up anything.
  if (auto sender = NewHeadSender(std::move(http))) head = std::move(*sender);
  return std::make_shared<ExternalDestinationGateway>(std::move(service), std::move(opener), std::move(head));
}

ManagedGateway::ManagedGateway(std::shared_ptr<Service> service, LocalRegistry registry)
    : service_(std::move(service)), registry_(std::move(registry)) {}

bool ManagedGateway::Allows(const std::string& product_id, const std::string& capability,
                            const std::string& observed_app_id) const {
  if (!service_) return false;
  ServiceSnapshot snapshot = service_->State();
  if (!snapshot.Catalog.Products) return false;
  for (const Product& product : *snapshot.Catalog.Products) {
    if (product.App != product_id || !product.Actions) continue;
    for (const Action& action : *product.Actions) {
      // Only picks candidates by kind and capability; the lifecycle, the registry and the observed
      // app are tested in the call below.
      if (action.Kind != "managed" || action.Capability != capability) continue;
      // The call takes a snapshot of its own, so an action found above is judged by the catalog as
      // it stands at that moment.
      if (ResolveManagedCapability(service_.get(), registry_, product_id, action.ID, observed_app_id)) return true;
    }
  }
  return false;
}

std::optional<std::string> ResolveManagedCapability(Service* service, const LocalRegistry& registry,
                                                    std::string_view product_id, std::string_view action_id,
                                                    std::string_view observed_app_id) {
  // The observed app must equal the product exactly; this and the registry lookup come first, so a
  // mismatch costs no snapshot.
  if (!service || observed_app_id != product_id) return std::nullopt;
  auto entry = registry.products.find(product_id);
  if (entry == registry.products.end()) return std::nullopt;
  ServiceSnapshot snapshot = service->State();
  if (!snapshot.Catalog.Products) return std::nullopt;
  for (const Product& product : *snapshot.Catalog.Products) {
    if (product.App != product_id || product.RequiresQuorvantideUpdate || product.Lifecycle != "available" ||
        !product.Actions) {
      continue;
    }
    for (const Action& action : *product.Actions) {
      if (action.ID != action_id || action.Kind != "managed") continue;
      // A capability that the registry lacks for this product does not end the search; a later
      // matching action can still supply one.
      if (entry->second.Capabilities.contains(action.Capability)) return action.Capability;
    }
  }
  return std::nullopt;
}

}  // namespace productcatalog
