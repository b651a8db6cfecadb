// Replaces the process-wide known-folder table for one scope and puts the
// previous table back on every way out of it, the early return of a failed
// assertion included: a table left behind would point the tests that follow
// into folders, or captured variables, that no longer exist.
//
//   platform::testing::TempDir root;
//   platform::testing::ScopedKnownFolders folders([&](platform::KnownFolder) { ... root.path() ... });
#pragma once

#include <utility>

#include "platform/knownfolders.h"

namespace platform::testing {

class ScopedKnownFolders {
 public:
  explicit ScopedKnownFolders(KnownFolderTable table) : previous_(SetKnownFolders(std::move(table))) {}
  ~ScopedKnownFolders() { SetKnownFolders(std::move(previous_)); }
  ScopedKnownFolders(const ScopedKnownFolders&) = delete;
  ScopedKnownFolders& operator=(const ScopedKnownFolders&) = delete;

 private:
  KnownFolderTable previous_;
};

}  // namespace platform::testing
