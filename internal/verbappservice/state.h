// What an app provider knows about its desktop app, and the pure functions
// that turn it into the app row the page shows.
//
// The projection reads a copy of the descriptor and the state and calls
// nothing that can block (only the registry lookup and the hub's
// sentences), so the provider may project while holding its mutex. Every
// input, also one the provider never produces, gives a complete row.
//
//   producthub::AppSnapshot row = verbappservice::project(descriptor, state);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "producthub/records.h"

namespace verbappservice {

struct State {
  // An install, update or uninstall of this provider is under way.
  bool running = false;
  // "idle", or the running operation.
  std::string operation{producthub::kOperationIdle};
  // "unknown" until the first recorded observation.
  std::string truth{producthub::kTruthUnknown};
  std::string installation{producthub::kInstallationUnknown};
  // What the version verb said at the last recorded observation.
  std::string version{};
  // The last recorded observation read a valid status record.
  bool statusRead = false;
  // That record's declared extras; empty otherwise.
  std::map<std::string, std::string> extras{};
  // The latest release known on the app's channel; empty until a check succeeded.
  std::string available{};
  bool requiresNewerHub = false;
  // Catalog generation at which available was learned.
  std::int64_t availableGen = 0;
  bool checkingLatest = false;
  // Failure kind of the last operation or observation; empty for none.
  std::string failure{};
  // App id of whoever held the change lock when the last operation was refused.
  std::string busyHolder{};
  // When the last recorded observation began; the zero time before the first.
  context::Time checkedAt{};
  // Raised when a lifecycle operation begins and again when it ends, so a
  // slow observation can tell that it was overtaken.
  std::uint64_t gen = 0;
};

producthub::AppSnapshot project(const appdescriptor::Descriptor& desc, const State& st);

std::string productState(const State& st);
std::string updateState(const State& st);
// The flags as the installation, failure and status read allow them; the
// projection clears them all while an operation runs.
producthub::ActionAvailability actions(const State& st);
bool retrySafe(const State& st);
// The row's sentence, naming the app and, for a refusal, whoever held the
// change lock by its display name.
std::string message(const appdescriptor::Descriptor& desc, const State& st);
// latest ranks above installed; false when either is empty or not a version.
bool newer(std::string_view latest, std::string_view installed);

}  // namespace verbappservice
