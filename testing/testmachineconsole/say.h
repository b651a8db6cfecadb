// A line that a program of a test machine says in the console of the run
// that started the machine (scripts/run.sh): where
// QUORVANTIDE_TESTMACHINE_CONSOLE names the console's FIFO, the line goes
// there; elsewhere, and once the run ended, nowhere.
//
//   testmachineconsole::Say("run: zevko editor: started, Zevko 1.0.0 (process 42)");
#pragma once

#include <string>

namespace testmachineconsole {

void Say(const std::string& line);

}  // namespace testmachineconsole
