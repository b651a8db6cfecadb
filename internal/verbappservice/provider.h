// The provider of one desktop app of lifecycle kind "verbs-v1": what the
// program knows about the app, kept under one mutex, and the state
// operations every lifecycle operation shares.
//
// The mutex guards only the state; it is taken for short times and never
// held while a verb, the installer, the remover, the release previewer,
// the change lock or the logger runs, so Snapshot never waits for any of
// them. An observation notes the generation at which it began and is
// dropped when an operation began or ended since, or while one runs, so a
// slow observation never overwrites what an operation established.
//
//   auto row = provider.Snapshot();
//   provider.record(observation, startedAt);  // nothing changes when stale
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "producthub/records.h"
#include "verbapp/runner.h"
#include "verbappservice/state.h"

namespace verbappservice {

// What one observation of the installed app found.
struct Observation {
  // When the observation began.
  context::Time At{};
  std::string Truth{};
  std::string Installation{};
  // The status record the app reported; none when no valid one was read.
  std::optional<verbapp::Status> Status{};
  // The version verb's answer; empty when it was not read.
  std::string Version{};
  // How the observation ended; empty when it succeeded.
  std::string FailureKind{};
};

// Observes the app once (status, then version) without touching the state.
using Observe = std::function<Observation(const context::Context&)>;

class Provider {
 public:
  Provider(appdescriptor::Descriptor desc, Observe observe);
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const std::string& ID() const { return desc_.AppID; }

  // The current row.
  producthub::AppSnapshot Snapshot() const;

  // Stores an observation unless it is stale: with a starting generation,
  // it is dropped while an operation runs or once the generation moved.
  // The failure is left to the caller.
  void record(const Observation& observed, std::optional<std::uint64_t> startedAt);
  // Sets (an empty kind clears) the failure and clears the holder, unless
  // an operation runs; gives the row as it then is.
  producthub::AppSnapshot setFailure(std::string_view kind);
  // Ends an operation's work while its lease is still held: observes the
  // app once more (always recorded), keeps the operation's failure kind or
  // else the observation's, and gives the row as it will be once the
  // operation is closed, already idle.
  producthub::AppSnapshot finishOperation(const context::Context& ctx, std::string_view kind);

  // A lifecycle operation begins: running, the operation word, a new
  // generation, no failure or holder. Gives the new generation.
  std::uint64_t beginOperation(std::string_view operation);
  // The operation is closed: idle, and the generation raised again.
  void endOperation();
  bool isRunning() const;
  std::uint64_t generation() const;

 private:
  void store(const Observation& observed);

  const appdescriptor::Descriptor desc_;
  const Observe observe_;
  // Guards st_. A leaf: nothing else is locked or called while it is held.
  mutable std::mutex mu_;
  State st_;
};

}  // namespace verbappservice
