// The product catalog service: what the page knows of the product catalog.
//
// Every call answers with a complete snapshot by value: the accepted catalog
// from the store, whether a check runs, whether the last one failed, whether
// the gate allows a refresh now and whether the program runs on a preview
// catalog. A check fetches a candidate from the source and hands it to the
// store under the operation gate; at most one check runs per service, and
// the only background work is the check LaunchCheck starts. Errors never
// leave the service: a failed check gives a snapshot with a user sentence
// and "retry". State does not read the store; Load and the end of a check
// do (the store re-validates everything it reads). The service may be
// called from any number of tasks at once; it is safe to destroy while a
// launch check runs (the check keeps what it uses).
//
//   auto catalog = std::make_shared<productcatalog::Service>(store, source, /*preview=*/false);
//   productcatalog::AttachOperationGate(catalog, gate);
//   catalog->Load();          // launch snapshot from the store
//   catalog->LaunchCheck();   // fetch in the background
//   catalog->State();         // polled by the page
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "productcatalog/candidate.h"
#include "productcatalog/gate.h"
#include "productcatalog/store.h"

namespace productcatalog {

// The values of a snapshot's "state"; the empty text before anything was
// built.
using State = std::string;
inline constexpr std::string_view StateLoading = "loading";
inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateUnavailable = "unavailable";
inline constexpr std::string_view StateUpdateUnavailable = "update-unavailable";

inline constexpr std::string_view ReasonUpdateFailed = "The catalog could not be updated. Try again.";
inline constexpr std::string_view ReasonUnavailable = "The catalog service is unavailable. Try again.";
inline constexpr std::string_view ReasonRefreshBlocked =
    "Finish installing or updating your product before refreshing the catalog.";

struct ServiceSnapshot {
  std::string State;
  // The accepted catalog; the zero record (revision 0, products absent)
  // when none is held.
  ProductCatalog Catalog;
  // App ids of the products that need a newer program, in catalog order;
  // absent (null) when no catalog is held, else a list, possibly empty.
  std::optional<std::vector<std::string>> UpdateRequiredApps;
  std::uint64_t HighestAccepted = 0;
  bool Checking = false;
  bool Retry = false;
  std::string Reason;
  bool Preview = false;
  bool RefreshBlocked = false;
  std::string RefreshBlockReason;

  bool operator==(const ServiceSnapshot&) const = default;
};

// The snapshot's JSON, keys in the order of the record: "state", "catalog",
// "updateRequiredApps", "highestAccepted", "checking", "retry", "reason",
// "preview", "refreshBlocked", "refreshBlockReason".
nlohmann::ordered_json ToJSON(const ServiceSnapshot& snapshot);
// For the bindings, which carry plain nlohmann values.
void to_json(nlohmann::json& j, const ServiceSnapshot& snapshot);

class Service {
 public:
  // No store and no source: "loading" at launch, "unavailable" after every
  // check.
  Service();
  // Either may be absent; preview marks every snapshot.
  Service(std::shared_ptr<const Store> store, std::shared_ptr<const Source> source, bool preview);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Builds and holds the launch snapshot from the store (again on every
  // call, also after a check ran).
  ServiceSnapshot Load();
  // Starts the background check unless one runs.
  ServiceSnapshot LaunchCheck();
  // The held snapshot, decorated with the gate's answer; reads no store.
  ServiceSnapshot State();
  // Refresh with a deadline that never ends.
  ServiceSnapshot RefreshNow();
  // A check on the caller's task, refused while the gate blocks; waits for
  // a running check (or the end of ctx) instead of starting a second one.
  ServiceSnapshot Refresh(const context::Context& ctx);

  // The store the image route serves from; may be absent.
  std::shared_ptr<const Store> store() const;
  bool preview() const;

  struct Core;

 private:
  friend void AttachOperationGate(const std::shared_ptr<Service>& service,
                                  const std::shared_ptr<OperationGate>& gate);
  std::shared_ptr<Core> core_;
};

// Gives the gate to the service (under the service's mutex); does nothing
// when either is absent.
void AttachOperationGate(const std::shared_ptr<Service>& service, const std::shared_ptr<OperationGate>& gate);

}  // namespace productcatalog
