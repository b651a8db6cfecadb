// The switch of a change: each of the product's folders exchanged with its
// staged tree in one rename, or a removal's files moved into the staging
// folder; and the switch taken back.
#include <fcntl.h>
#include <linux/fs.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "msiexecstandin/change.h"
#include "msiexecstandin/change_steps.h"
#include "msiexecstandin/road.h"

namespace msiexecstandin::detail {

namespace {

namespace fs = std::filesystem;

// A removal takes the product's files and nothing else. Each recorded file
// (never a folder that came to stand at its path) waits in the staging
// folder, at its place below Program Files, until the change stands, so
// that undoing puts it back and finishing deletes it with the staging
// folder; the folders it leaves empty go then. What the app wrote beside
// its files stays where it is, in folders that stay. (A removal journaled
// with an install folder exchanges it with an empty tree instead.)
std::vector<std::pair<fs::path, fs::path>> removedFiles(const Change& c) {
  std::vector<std::pair<fs::path, fs::path>> moves;
  if (c.product || !c.switches.empty() || c.staging.empty()) return moves;
  for (const auto& old : c.replaced) {
    for (const auto& file : old.files) {
      moves.emplace_back(file, fs::path(c.staging) / fs::path(file).lexically_relative(c.programFiles));
    }
  }
  return moves;
}

// Each file moves out of its folder, held from Program Files down, into
// the staging folder, so that what moves is the recorded file and nothing
// that came to stand at its path. A file behind a link (root's own, in a
// folder only root changes) is not the product's and stays; a folder on
// the way that is another account's, or others may write, stops the
// removal as it stops an installation.
errors::Result<void> moveOut(const Change& c, const Road& road) {
  for (const auto& [file, waiting] : removedFiles(c)) {
    auto from = road.At(file);
    if (!from) {
      const errors::Error& why = from.error();
      if (errors::Is(why, platform::ErrSymlink)) continue;
      if (errors::Is(why, platform::ErrNotExist) && !errors::Is(why, platform::ErrUnsafeFolder)) continue;
      return why;
    }
    auto here = TRY(Look(*from));
    if (!here || here->IsFolder()) continue;
    TRY(Move(*from, TRY(road.At(waiting, true)), RENAME_NOREPLACE));
  }
  return errors::Ok();
}

errors::Result<void> moveBack(const Change& c, const Road& road) {
  for (const auto& [file, waiting] : removedFiles(c)) {
    auto from = road.At(waiting);
    if (!from && errors::Is(from.error(), platform::ErrNotExist)) continue;
    if (!from) return from.error();
    if (!TRY(Look(*from))) continue;
    TRY(Move(*from, TRY(road.At(file, true)), 0));
  }
  return errors::Ok();
}

// Whether the product's folder is the staged tree now.
errors::Result<bool> switched(const Switch& sw, const Road& road) {
  auto here = TRY(Look(road, sw.location));
  return here && here->id == sw.treeId;
}

}  // namespace

// Each switch is one rename, and one that is done is seen by the tree's
// identity, so that a run cut off between two switches is undone by the
// next as a whole.
errors::Result<void> SwitchIn(const Change& c, const Road& road) {
  TRY(moveOut(c, road));
  for (const auto& sw : c.switches) {
    if (TRY(switched(sw, road))) continue;
    // The folders above the product's folder are made here, each on its
    // held parent, and checked again there.
    const Place location = TRY(road.At(sw.location, true));
    const Place tree = TRY(road.At(sw.tree));
    if (TRY(Look(location))) {
      TRY(Move(tree, location, RENAME_EXCHANGE));
      TRY(CarryLate(c, sw, road));
    } else {
      TRY(Move(tree, location, RENAME_NOREPLACE));
    }
  }
  return errors::Ok();
}

errors::Result<void> SwitchBack(const Change& c, const Road& road) {
  TRY(moveBack(c, road));
  for (auto sw = c.switches.rbegin(); sw != c.switches.rend(); ++sw) {
    if (!TRY(switched(*sw, road))) continue;
    // The old tree sits where the staged one was; without one, the folder
    // did not exist before.
    const Place location = TRY(road.At(sw->location));
    const Place tree = TRY(road.At(sw->tree));
    if (TRY(Look(tree))) {
      TRY(Move(tree, location, RENAME_EXCHANGE));
    } else {
      TRY(Move(location, tree, RENAME_NOREPLACE));
      RemoveFiles({sw->location}, road);  // the folders made to hold it
    }
  }
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
