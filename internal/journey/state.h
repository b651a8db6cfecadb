// The onboarding state record: what the journey remembers between runs of
// the program, and the pure rules that correct it by what was observed of
// Zevko.
//
// A State is written as one compact JSON object ("onboarding.json") with
// its keys in field order; four of them are left out when empty or false.
// Reading ignores keys it does not know and refuses anything that is not
// one record of schema 1 with a known stage (ErrCorruptState). Reconcile
// and Reset are pure: they read no file and no clock.
//
//   journey::State next = journey::Reconcile(truth, now, stored);
//   if (journey::OpenEnabled(next)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace journey {

// The one schema version this program reads and writes.
inline constexpr std::int64_t kSchemaVersion = 1;

// Stage values; any other text makes a record corrupt.
inline constexpr std::string_view kStageNone = "none";
inline constexpr std::string_view kStageInstalling = "installing";
inline constexpr std::string_view kStageConfirming = "confirming";
inline constexpr std::string_view kStageInstalled = "installed";
inline constexpr std::string_view kStageFailed = "failed";

// Failure classes. Failures are compared by exact text; a text outside
// these passes through unchanged.
inline constexpr std::string_view kFailureInstall = "install";
inline constexpr std::string_view kFailureUnavailable = "unavailable";
inline constexpr std::string_view kFailureInstallIntegrity = "install_integrity";

inline const errors::Error ErrCorruptState = errors::New("journey: corrupt persisted state");

// One record of the state file, fields in the order of its JSON keys.
struct State {
  std::int64_t SchemaVersion = 0;     // "schemaVersion", always written
  std::string Stage{};                // "stage", always written
  std::string RequestID{};            // "requestId", only when not empty
  std::string InstallOperationID{};   // "installOperationId", only when not empty
  std::string Failure{};              // "failure", only when not empty
  std::string EditorOpenedAt{};       // "editorOpenedAt", only when not empty; owned by guidance
  bool GuidanceDismissed = false;     // "guidanceDismissed", only when true; owned by guidance
  std::string UpdatedAt{};            // "updatedAt", always written (also when empty)

  friend bool operator==(const State&, const State&) = default;
};

// What was observed of Zevko. Every flag false means nothing is known.
struct Truth {
  bool PackageKnown = false;    // whether Zevko's presence could be determined at all
  bool PackagePresent = false;  // the package is installed (its service is registered)
  bool Reachable = false;       // the control interface answered
  bool Healthy = false;         // Zevko reported itself healthy

  friend bool operator==(const Truth&, const Truth&) = default;
};

// Whether stage is one of the five stages.
bool IsStage(std::string_view stage);

// True exactly when the stage is "installed": the Zevko editor may open.
bool OpenEnabled(const State& state);

// The record a journey starts from: schema 1, stage "none", stamped now.
State Fresh(context::Time now);

// The stored record corrected by what was observed (the rule table in
// reconcile.cpp). The guidance fields are kept as they are.
State Reconcile(const Truth& truth, context::Time now, const State& state);

// A fresh record that reflects only what was observed: stage "installed"
// when Zevko is reachable and healthy, else "none"; the given record,
// guidance fields included, is dropped.
State Reset(const Truth& truth, context::Time now, const State& state);

// The time in UTC with whole seconds and "Z"; every UpdatedAt is made here.
std::string timestamp(context::Time t);

// 16 bytes of the system's cryptographic random source as 32 lower-case
// hexadecimal digits; identifies install runs and their package installs.
errors::Result<std::string> randomID();

// The exact bytes of the file for a record: compact, keys in field order,
// no line end. Invalid UTF-8 in a text is written as U+FFFD.
std::string encodeState(const State& state);

// Reads the bytes of a state file. Anything but one JSON object of schema
// 1 with a known stage (a syntax error, a second value, a duplicate key, a
// wrong type, invalid UTF-8) is exactly ErrCorruptState.
errors::Result<State> parseState(std::string_view bytes);

}  // namespace journey
