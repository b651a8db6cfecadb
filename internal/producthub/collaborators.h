// What the hub service asks of the services it drives. Each operation
// gives a snapshot by value and guards its own state; none of them may
// call back into the hub or the catalog operation gate, because the gate's
// busy probe reads State of onboarding, update and removal (and the app
// apps' Busy) while the gate holds its own lock.
#pragma once

#include <map>
#include <string>

#include "journey/snapshot.h"
#include "producthub/records.h"
#include "producthub/zevko_row.h"

namespace producthub {

// Node health.
class HealthService {
 public:
  virtual ~HealthService() = default;
  virtual HealthInput State() const = 0;
};

// The onboarding bridge. Running says whether an install run of this
// program is going on now; the snapshot's Busy only repeats the stored
// stage, which a run cut off by a crash leaves at "installing".
class JourneyService {
 public:
  virtual ~JourneyService() = default;
  virtual journey::Snapshot Open() = 0;
  virtual journey::Snapshot Refresh() = 0;
  virtual journey::Snapshot Reset() = 0;
  virtual journey::Snapshot RetryInstallation() = 0;
  virtual journey::Snapshot StartInstallation() = 0;
  virtual journey::Snapshot State() const = 0;
  virtual bool Running() const = 0;
};

// The Zevko update service. Apply starts the update on the service's own
// task and returns at once; the checks wait for one check.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual UpdateInput Apply() = 0;
  virtual UpdateInput CheckLatestRelease() = 0;
  virtual UpdateInput CheckNow() = 0;
  virtual UpdateInput State() const = 0;
};

// The Zevko removal service. Start begins a removal on the service's own
// task and returns at once; Clear forgets the last finished result.
class UninstallService {
 public:
  virtual ~UninstallService() = default;
  virtual void Clear() = 0;
  virtual RemovalInput Start() = 0;
  virtual RemovalInput State() const = 0;
};

// The app hub as the hub service sees it: the app rows of every snapshot
// and whether an app is being changed. Both only read the providers' last
// rows, so the gate's busy probe may call Busy under the gate's lock.
class AppsService {
 public:
  virtual ~AppsService() = default;
  virtual std::map<std::string, AppSnapshot> Rows() const = 0;
  virtual bool Busy() const = 0;
};

}  // namespace producthub
