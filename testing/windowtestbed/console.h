// The console of a run on a test machine (scripts/run.sh): the commands a
// user types in the terminal that started the window, to change what the
// machine's servers offer and to see what the machine holds. The console
// keeps each channel's generation itself (the machine keeps them across
// starts), so that a user names at most a product and a version.
//
//   windowtestbed::Console console(*run, program.get());
//   std::cout << console.Answer("publish zevko");   // "run: published zevko 1.1.0 ..."
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "installmachine/machine.h"
#include "programmsi/installed_program.h"

namespace windowtestbed {

class Console {
 public:
  // What the console says at once, while a command takes its time (a
  // line as Answer's).
  using Say = std::function<void(const std::string&)>;

  // program is the program's own installation and channel; null when the
  // run has none.
  Console(installmachine::MachineRun& run, programmsi::InstalledProgram* program, Say say = {})
      : run_(run), program_(program), say_(std::move(say)),
        programOffered_(program ? program->offeredVersion() : std::string()) {}

  // The lines that answer one line the user typed, each ending in a line
  // break and beginning "run: "; nothing for an empty line.
  std::string Answer(const std::string& line);

 private:
  std::string Publish(const std::string& product, const std::string& version);
  std::string Hold(const std::string& product);
  std::string Status();

  installmachine::MachineRun& run_;
  programmsi::InstalledProgram* program_;
  Say say_;
  // What the program's own channel offers: it starts each run on the
  // version after the installed one.
  std::string programOffered_;
};

}  // namespace windowtestbed
