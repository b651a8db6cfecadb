// What the stand-in desktop app answers: one fixture file beside its
// executable, read at every call, written by tests.
//
// Without a fixture file (or for a verb it does not name) the app is well
// behaved: contract 1.1, version 1.0.0, service state "running", and for
// saxel the status extra storage_location. A verb's answer can change its
// exit code and output, bend the status record, sleep, print without end,
// never exit, and first start children that outlive it in the ways a real
// app's helpers might.
//
//   verbappstandin::Fixture f;
//   f.verbs["status"].statusFields = {{"service_state", "Running"}};
//   f.verbs["uninstall"].exitCode = contract::ExitBusy;
//   TRY(verbappstandin::WriteFixture(installFolder, f));
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace verbappstandin {

inline constexpr std::string_view kFixtureFile = "verbappstandin.json";
inline constexpr std::string_view kLogFile = "verbappstandin.log";

// A process a verb starts before it answers. It logs itself (role
// "child") before the verb goes on, so the log names every process.
struct Child {
  enum class Kind {
    kStay,        // stays in the verb's process group
    kLeaveGroup,  // a process group of its own
    kNewSession,  // a session (and group) of its own
  };
  Kind kind = Kind::kStay;
  // Keeps the verb's standard output and error open; otherwise they are
  // the null device.
  bool holdOutput = false;
  // Started through an intermediate process that exits at once, so the
  // verb's process is not its parent.
  bool doubleFork = false;
  // How long it lives; below zero until it is killed.
  int sleepMs = -1;
};

// How one verb answers, in this order: children, sleep, output, hang, exit.
struct Answer {
  int exitCode = 0;
  // Replaces the verb's own output (the version line, the status record),
  // which is printed only when the verb exits 0.
  std::optional<std::string> output;
  // status: keys set in the record (a null removes the key); any JSON
  // type, so a wrong one can be reported.
  nlohmann::json statusFields = nlohmann::json::object();
  // Printed right after the output.
  std::string trailing;
  // Bytes of filler ('x') printed after that.
  std::size_t filler = 0;
  // Then prints filler until it is killed or its output is closed.
  bool endless = false;
  int sleepMs = 0;
  // Never exits after answering.
  bool hang = false;
  std::vector<Child> children;
};

struct Fixture {
  // The installed version: the version verb's line and the record's.
  std::string version = "1.0.0";
  // saxel's storage_location; empty is the folder "storage" beside the
  // executable.
  std::string storageLocation;
  // Keyed by verb: "version", "status", "update", "uninstall", "start";
  // a key of the whole command line ("uninstall --purge", "update --to
  // 2.0.0") comes first.
  std::map<std::string, Answer> verbs;
};

nlohmann::json ToJSON(const Fixture& fixture);
errors::Result<Fixture> FixtureFromJSON(const nlohmann::json& j);

// Writes folder/kFixtureFile atomically, readable by everyone.
errors::Result<void> WriteFixture(const std::filesystem::path& folder, const Fixture& fixture);
// The fixture in folder; the default one when there is no file.
errors::Result<Fixture> ReadFixture(const std::filesystem::path& folder);

}  // namespace verbappstandin
