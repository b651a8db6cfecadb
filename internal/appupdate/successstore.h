// The start-up reconciliation: what became of the last self-update, told
// once. The updater finishes while the program is closed and publishes its
// outcome in an administrators-only result record; at its next start the
// program takes that outcome over into the user's transaction record,
// completes or acknowledges it, removes the package it no longer needs and
// tells the update service one of: succeeded, succeeded but Windows must
// restart, failed, nothing to report.
//
// Each outcome is told once, also when two instances start together: the
// decisions are taken under an exclusive lock on ".reconcile.lock" in the
// transactions folder, every record read under it. Confirmed outcomes
// (success, restart) come before failures, so a stale attempt of the same
// update never hides its success; such an attempt is acknowledged without a
// report. A record of another schema version is left as it is. A told
// outcome is marked beside its record as well (toldMarkName), since any
// process of the user could rewrite the record into one still to be told.
//
//   appupdate::FileSuccessStore store{paths.transactions, elevatedRoot};
//   auto outcome = store.Consume(installedVersion);
//   if (outcome.error && errors::Is(*outcome.error, appupdate::ErrPreviousUpdateFailed)) ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::string_view reconcileLockName = ".reconcile.lock";
// Beside the record of each transaction whose outcome was told (or put
// away silently): an empty private file. Its presence alone counts, so the
// outcome stays told whatever the record is later rewritten to.
inline constexpr std::string_view toldMarkName = ".told";

// What Consume tells: the version with found for a success (the target
// version and ErrRestartRequired when Windows must restart first); an error
// wrapping ErrPreviousUpdateFailed for a failure; neither for nothing to
// report; another error when the folder or a completion could not be
// handled.
struct StartupOutcome {
  std::string version;
  bool found = false;
  std::optional<errors::Error> error;
};

struct FileSuccessStore {
  std::filesystem::path Root;          // the user's transactions folder
  std::filesystem::path ElevatedRoot;  // the updater's state folder; empty when unknown

  StartupOutcome Consume(std::string_view current) const;
};

// Deletes the package stageFile in folder when it is a bare, private,
// regular file; an absent one is no error.
errors::Result<void> removeConsumedArtifact(const std::filesystem::path& folder, std::string_view stageFile);

}  // namespace appupdate
