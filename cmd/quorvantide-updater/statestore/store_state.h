// What an open store holds; shared with the finishing actions of its logs,
// which must see when the store was closed.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/fd.h"
#include "statestore/elevated_state_store.h"

namespace appupdate {

struct ElevatedStateStore::State {
  std::filesystem::path dir;
  // From "/" down to the leaf, the leaf last.
  std::vector<platform::UniqueFd> held;
  int leaf = -1;
};

}  // namespace appupdate
