// The updater's machine-wide state: the folder "Ostrevale/Quorvantide/
// updates" under ProgramData, which only administrators can change and the
// desktop user can read. It holds the result record of each transaction
// ("<id>.json", replaced whole at every published step) and the installer
// logs ("<id>-<32 hex>.msi.log", administrators only, cut to their last
// 1 MiB).
//
// Every folder from "/" down to the leaf stays held while the store is
// open, and every file is created and renamed relative to the held leaf.
// The Windows descriptors are kept as text; on Linux they become the owner
// (the elevated process: root), the mode bits and, for the record, a
// read-only ACL entry for the transaction's desktop user.
//
//   auto store = TRY(appupdate::OpenElevatedStateStore());
//   TRY(store.Advance(&working, appupdate::stateReplacing));
//   auto log = TRY(store.PrepareDiagnosticLog(working.id));
//   ... msiexec /l*v log.path ...
//   TRY(log.finish());
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/transaction.h"
#include "platform/atomicwrite.h"
#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::array<std::string_view, 3> elevatedStateComponents = {"Ostrevale", "Quorvantide", "updates"};
inline constexpr std::uint64_t maximumDiagnosticLogBytes = 1048576;

// The descriptors of what the store creates.
inline constexpr std::string_view elevatedFolderSDDL = "O:BA";
inline constexpr std::string_view elevatedLeafSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
inline constexpr std::string_view diagnosticLogSDDL = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The record's: administrators, and the transaction owner (if set) reading.
std::string elevatedRecordSDDL();

// A descriptor in Linux form: the mode of the new object (owned by the
// creating, elevated process) and the accounts that may read it beside
// its owner.
struct linuxDescriptor {
  mode_t mode = 0;
  std::vector<uid_t> readers;
};
// Understands the descriptors above: owner "BA"; no access list (a folder
// as its parent would give it: 0755); a protected list of full access for
// SY and BA (the owner's rw, x for folders), FRFX for BU (group and other
// read and execute) and FR for a user SID (a named reader). Anything else
// is "appupdate: unsupported security descriptor %q".
errors::Result<linuxDescriptor> convertDescriptor(std::string_view sddl, bool folder);

// A new file name in the held folder, created exclusively with the
// descriptor, open for writing; "appupdate: invalid relative result file"
// for a name that is no bare name, "appupdate: create result file: %w".
errors::Result<platform::UniqueFd> createRelativeFile(int folder, std::string_view name, std::string_view sddl);

// Steps of the record's publication that tests replace (platform form).
struct elevatedStoreSteps {
  std::function<errors::Result<void>(int fd, std::string_view bytes)> write;
  std::function<errors::Result<void>(int dirfd, std::string_view from, std::string_view to)> rename;
};

class ElevatedStateStore {
 public:
  ElevatedStateStore();
  ~ElevatedStateStore();
  ElevatedStateStore(ElevatedStateStore&&) noexcept;
  ElevatedStateStore& operator=(ElevatedStateStore&&) noexcept;

  // The leaf's absolute path; kept after Close.
  const std::filesystem::path& dir() const;

  // Moves the working transaction to next and publishes it; the working
  // record changes only after the publication succeeded.
  errors::Result<void> Advance(Transaction* working, std::string_view next);

  // Publishes one result record: a temporary ".<id>-<16 hex>.tmp" written
  // and flushed, then renamed over "<id>.json"; it is removed on failure.
  errors::Result<void> write(const Transaction& transaction);

  // An empty administrators-only log for one installer run, and the action
  // that checks it and cuts it to its last 1 MiB afterwards.
  struct DiagnosticLog {
    std::filesystem::path path;
    std::function<errors::Result<void>()> finish;
  };
  errors::Result<DiagnosticLog> PrepareDiagnosticLog(std::string_view id);

  // Removes the temporary records that a killed writer left (Linux cannot
  // mark a file for deletion when its last descriptor closes); records and
  // logs stay. For the flow, under the replacement lock, so that no other
  // updater writes meanwhile.
  errors::Result<void> RemoveStaleTemporaries();

  // Keeps the result records and installer logs of the keep transactions
  // of each owner (the account its result record names as its reader)
  // changed last (by their files' modification times) and removes those of
  // every earlier attempt of that owner, so that the folder does not grow
  // with every update of every user while one user's updates never push
  // out the result another has still to read. Under the replacement lock,
  // as above.
  errors::Result<void> PruneEarlierAttempts(std::size_t keep);

  // Releases every held folder, the leaf first.
  errors::Result<void> Close();

  elevatedStoreSteps steps;

 private:
  friend errors::Result<ElevatedStateStore> openElevatedStateStore(const std::filesystem::path& base);
  struct State;
  errors::Result<int> hold(int parent, std::string_view name, const std::filesystem::path& path);
  std::shared_ptr<State> state_;
};

// The store under the ProgramData known folder, resolved by
// platform::ResolveTrustedFolder (links of root's followed where no other
// account can change what holds them, every folder of the resolved chain
// root's and writable by nobody else).
errors::Result<ElevatedStateStore> OpenElevatedStateStore();
// The store under base (absolute and clean): the base and its ancestors
// held, the three folders created as needed and checked.
errors::Result<ElevatedStateStore> openElevatedStateStore(const std::filesystem::path& base);

}  // namespace appupdate
