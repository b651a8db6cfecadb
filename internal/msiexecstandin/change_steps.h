// The steps of a change (change.h), each kept by the file of its job:
// change_services.cpp, change_carry.cpp, change_switch.cpp,
// change_journal.cpp; change.cpp runs them in order and undoes or
// finishes, change_recovery.cpp does so for the change a run left.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "msiexecstandin/change.h"
#include "msiexecstandin/road.h"
#include "seam/errors/errors.h"

namespace msiexecstandin::detail {

// Services. A service not registered is no failure of a stop or a removal,
// nor one already running of a start.
bool Unregistered(const errors::Error& error);
errors::Result<void> StopServiceIfAny(std::string_view name);
errors::Result<void> RemoveServiceIfAny(std::string_view name);
errors::Result<void> StartServiceIfStopped(std::string_view name);
// The new product's services registered and started.
errors::Result<void> StartNewServices(const Change& c);

// Links into the staged trees what the product's folders hold that no
// replaced product laid down.
errors::Result<void> Carry(const Change& c, const Road& road);
// What the install folder of sw came to hold, lose or replace between the
// carry and the exchange, brought over from the old tree.
errors::Result<void> CarryLate(const Change& c, const Switch& sw, const Road& road);

// Each of the product's folders exchanged with its staged tree (a
// removal's files moved out), and taken back.
errors::Result<void> SwitchIn(const Change& c, const Road& road);
errors::Result<void> SwitchBack(const Change& c, const Road& road);

// The journal written (installerstate.h), and whether it names only what
// this installer's own changes name below programFiles.
errors::Result<void> WriteJournal(const Change& change);
errors::Result<void> CheckJournalPaths(const Change& c, const std::filesystem::path& programFiles);

// The staging folder of a change, with all it holds.
errors::Result<void> RemoveStaging(const Road& road, const std::string& staging);
// A committed change finished, one that is not undone; each gives the
// journal back.
errors::Result<void> Finish(const Change& c, const Road& road, const StepHook& reached);
errors::Result<void> Undo(const Change& c, const Road& road);

}  // namespace msiexecstandin::detail
