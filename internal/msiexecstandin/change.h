// One change of the installed products, made so that a run killed at any
// moment leaves the products it replaces or the product it brings, and the
// next run finishes or undoes what it left.
//
// The new product's files are laid out beforehand in a staging folder in
// Program Files (so on the same file system), as the tree of its install
// folder. The change then runs in steps, each named for the fault points of
// tests (StepHook):
//
//   journaled     the journal (installerstate.h) says what follows
//   stopped       the replaced products' services are stopped
//   carried       what the product's folders hold that no replaced
//                 product laid down is linked into the staged trees
//   switched      each of the product's own folders (Switch) and its
//                 staged tree are exchanged in one rename: the folder holds
//                 the old tree or the new one, and what it gained, replaced
//                 or lost since the carry is then brought over from the old
//                 tree. Folders beside them, another product's, stay. A removal moves
//                 instead each recorded file into the staging folder, at
//                 its place below Program Files, and leaves the folder and
//                 whatever else it holds where they are
//   started       the new product's services are registered and started
//   recorded      the new product is recorded (for a removal: the removed
//                 product is forgotten)
//   committed     the journal says so; from here the change is finished
//   forgotten     the replaced products' records are removed
//   unregistered  their services that the new product does not declare are
//                 unregistered, their files outside the folder removed
//   cleaned       the staging folder (holding the old tree, or the
//                 removed files) is removed, then the journal
//
// A failure before "committed" undoes the steps taken, in reverse order,
// as the next run does with a journal that is not committed; with a
// committed one the next run finishes. Undoing and finishing may be cut
// off themselves and are done again. The next run acts only on a journal
// that is one of ours: readable, and naming a staging folder directly in
// the current Program Files and an install folder and files below it; any
// other is set aside for the administrator (named in the report) and the
// machine is settled as the records show it: a recorded product's file
// that waits in a staging folder goes back to its place, and its services
// that do not run are started. (What only the journal knew, such as an
// upgrade's new tree switched in before its record, stays until the next
// change of that product.)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msiexecstandin/msiexecstandin.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/services.h"
#include "seam/errors/errors.h"

namespace msiexecstandin::detail {

// One of the product's own folders and the staged tree in the staging
// folder whose place it is; the tree's identity tells whether it was
// switched. Only these folders are exchanged, so that the programs of
// other products beside them keep running from where they were started.
struct Switch {
  std::string location;
  std::string tree;
  platform::FileIdentity treeId;
  friend bool operator==(const Switch&, const Switch&) = default;
};

struct Change {
  enum class Phase { kSwitching, kCommitted };
  Phase phase = Phase::kSwitching;
  std::string programFiles;
  // The folder of this change's staging.
  std::string staging;
  // The product's own folders switched (none when the product has no
  // files, or for a removal, which moves the recorded files alone).
  std::vector<Switch> switches;
  // What comes (none for a removal) and what goes.
  std::optional<platform::InstalledProduct> product;
  std::vector<platform::InstalledProduct> replaced;
  // The new product's services as they are registered, and the replaced
  // products' registrations as they were found.
  std::vector<platform::ServiceRecord> services;
  std::vector<platform::ServiceRecord> previous;
};

// The registered services whose program is one of files.
errors::Result<std::vector<platform::ServiceRecord>> ServicesOf(const std::vector<std::string>& files);

errors::Result<std::string> EncodeChange(const Change& change);
errors::Result<Change> ParseChange(std::string_view bytes);

// Called after each step of a change, by the name above; tests stop the
// change there (msiexecstandin/testing/standin_seam.h).
using StepHook = std::function<void(std::string_view step)>;

// Makes the change, reached told of each step when given. A failure has
// undone it (or left it in the journal for the next run when undoing
// failed too).
errors::Result<void> MakeChange(Change change, const Platform& platform, const StepHook& reached = {});

// Finishes or undoes the change that the journal holds, if any, and
// removes staging folders that no change owns.
errors::Result<void> RecoverChange(const Platform& platform);

}  // namespace msiexecstandin::detail
