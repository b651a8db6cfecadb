// The operation gate: keeps catalog changes away from the product hub's
// native operations (installing, updating or removing a product).
//
// The gate never blocks anyone for long: it only counts running operations
// and keeps a generation that moves at every begin, every end and every
// observed change of the hub's busy probe. A catalog check takes the
// generation before it fetches and runs its acceptance through
// RunIfUnchanged, which runs it under the gate's mutex only while nothing
// runs and nothing has changed since; otherwise the fetched revision is
// dropped. Because the acceptance holds the gate's mutex, an operation whose
// Begin comes while a revision is written starts after it. The busy probe is
// asked only inside gate calls, under the gate's mutex, so it must not call
// the gate or the catalog service; a change undone between two gate calls
// goes unnoticed.
//
//   auto end = gate->Begin();   // the hub starts an install
//   ...
//   end();                      // acts once, however often it is called
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "seam/errors/errors.h"

namespace productcatalog {

// The gate refused to run an acceptance; it never reaches the page.
inline const errors::Error errOperationChanged =
    errors::New("productcatalog: native operation changed during refresh");

class OperationGate {
 public:
  OperationGate();

  // Stores the probe (empty: never busy) and observes it at once.
  void SetBusyProbe(std::function<bool()> probe);

  // Marks one native operation as running. The end function may outlive
  // the gate object and be called from any task; only its first call acts.
  std::function<void()> Begin();

  std::uint64_t Generation();

  // True only while no operation is active, the probe's last answer is not
  // busy and the generation still equals the given one.
  bool Allows(std::uint64_t generation);

  // Runs fn under the gate's mutex when Allows(generation) would be true
  // and gives (true, fn's result); otherwise (false, Ok) without running it.
  std::pair<bool, errors::Result<void>> RunIfUnchanged(std::uint64_t generation,
                                                       const std::function<errors::Result<void>()>& fn);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace productcatalog
