// The work behind one desktop app's row, as the app hub drives it: one
// provider per app, built by the program from the app's provider of the
// desktop-apps package. Every operation except ID answers with the app's
// row by value; the provider guards its own state and applies its own time
// limits, so the app hub passes a context that never ends. Snapshot reads
// the provider's last row without observing anything and never waits for a
// running operation: the catalog gate's busy probe calls it under the
// gate's lock.
#pragma once

#include <string>

#include "context/context.h"
#include "producthub/records.h"

namespace producthub {

class AppProvider {
 public:
  virtual ~AppProvider() = default;
  // Checks for the latest release now.
  virtual AppSnapshot CheckForUpdates(const context::Context& ctx) = 0;
  // The app id; constant for the provider's life.
  virtual std::string ID() const = 0;
  // Installs the latest release.
  virtual AppSnapshot Install(const context::Context& ctx) = 0;
  // Starts the app or brings it forward.
  virtual AppSnapshot Open(const context::Context& ctx) = 0;
  // Observes the installed app again.
  virtual AppSnapshot Refresh(const context::Context& ctx) = 0;
  virtual AppSnapshot Snapshot() const = 0;
  // Starts a background latest-release check unless one runs; answers at
  // once.
  virtual AppSnapshot StartLatestCheck() = 0;
  // Removes the app, with its data when purge is set.
  virtual AppSnapshot Uninstall(const context::Context& ctx, bool purge) = 0;
  // Installs the available update.
  virtual AppSnapshot Update(const context::Context& ctx) = 0;
};

}  // namespace producthub
