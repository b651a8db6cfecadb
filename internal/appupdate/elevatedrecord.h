// The updater's result records: one file per transaction, the identifier
// followed by ".json", in the administrators-only state folder under
// ProgramData. The program believes a record only when nobody but an
// administrator can have written it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appupdate/transaction.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::uint64_t elevatedRecordLimit = 1048576;

// <ProgramData>/Ostrevale/Quorvantide/updates; "appupdate: ProgramData path
// is unavailable" when ProgramData is unknown, empty or relative.
errors::Result<std::filesystem::path> DefaultElevatedStateRoot();

// The bytes of the result record of id, nullopt when there is none. The
// file is opened without following a link and judged on the open
// descriptor: one link, a regular file, a protected access list, owned by
// LocalSystem, Administrators or TrustedInstaller, writable by nobody else
// (reading may be granted to anyone), at most 1 MiB. Each refusal wraps
// errElevatedStateUnsafe.
errors::Result<std::optional<std::string>> readElevatedRecord(const std::filesystem::path& root, std::string_view id);

// The record with the updater's state, restartRequired, failureStage and
// failureCode taken over from its result record, which must describe the
// same transaction (schema, identifier, versions, generation, package) and
// be in "failed", "installed", "replacing" or "awaiting-confirmation".
// Otherwise the record unchanged and ErrUpdateResultMissing,
// ErrUpdateResultInvalid or ErrUnsafeUpdateState with the cause.
struct Adoption {
  Transaction record;
  std::optional<errors::Error> error;
};
Adoption adoptElevatedOutcome(const std::filesystem::path& root, const Transaction& record);

}  // namespace appupdate
