// The onboarding journey as the program wires it: the state file on the
// user's onboarding paths, the truth probe and the package installer over
// the process's one node health service, the in-process Zevko install with
// its progress mapped onto the journey's steps, the install receipt, the
// change lock, and the bridge that the hub and the page call.
//
//   auto bridge = gui::newJourneyBridgeWithRunnerAndMutations(health, runner, mutations);
//   journey::Snapshot s = bridge->StartInstallation();
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "escalate/escalate.h"
#include "journey/adapters.h"
#include "journey/bridge.h"
#include "journey/paths.h"
#include "nodehealth/health.h"
#include "zevkomutation/coordinator.h"

namespace gui {

// One event of the install transaction as a step of the journey: the
// transaction's three steps keep their names, any other becomes empty (and
// is ignored by the flow); unknown statuses become empty; a failed step is
// its own failed phase.
journey::OperationProgress journeyProgressOf(const zevkoinstall::ProgressEvent& event);

// Brings the installed Zevko editor ("Ostrevale/Zevko/Zevko.exe" under
// Program Files) forward, or starts it as a program of its own that
// outlives ours (the launcher's open script).
class journeyEditorOpener final : public journey::EditorOpener {
 public:
  errors::Result<void> Open(const context::Context& ctx) override;
};

struct JourneyWiringOptions {
  // Left empty in the program; tests point them into a folder of theirs.
  std::optional<journey::Paths> paths;
  std::optional<std::filesystem::path> receiptPath;
  journey::BridgeOptions bridge{};
};

// The program's bridge. A null coordinator gets one on the journey's lock
// path. Unresolvable paths are logged and left empty, as the flow then
// refuses to write rather than guess.
std::shared_ptr<journey::Bridge> newJourneyBridgeWithRunnerAndMutations(std::shared_ptr<nodehealth::Service> health,
                                                                        escalate::Runner runner,
                                                                        zevkomutation::Coordinator mutations,
                                                                        JourneyWiringOptions options = {});

}  // namespace gui
