// The update transaction: the record of one self-update, "transaction.json"
// in the update's own folder, and the same format as the updater's
// elevated result record.
//
// The record is written as one JSON object in the field order below, with
// two spaces of indentation and no newline after the closing brace; the
// optional keys appear only when set. It is read strictly (strictread.h);
// unknown keys are ignored. A transaction moves only along the table of
// advanceTransaction.
//
//   appupdate::Transaction t = ...;  // from the download, state "verified"
//   TRY(appupdate::AdvanceTransactionState(paths.transactions, &t, appupdate::stateSucceeded));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomicwrite.h"
#include "seam/errors/errors.h"

namespace appupdate {

using TransactionState = std::string;
inline constexpr std::string_view stateVerified = "verified";
inline constexpr std::string_view stateReplacing = "replacing";
inline constexpr std::string_view stateInstalled = "installed";
inline constexpr std::string_view stateAwaitingConfirmation = "awaiting-confirmation";
inline constexpr std::string_view stateSucceeded = "succeeded";
inline constexpr std::string_view stateFailed = "failed";

inline constexpr std::int64_t transactionSchemaVersion = 1;
inline constexpr std::string_view transactionFileName = "transaction.json";
inline constexpr std::string_view transactionTempPrefix = ".transaction-";
// Records are read through this limit.
inline constexpr std::uint64_t transactionRecordLimit = 1048576;

struct Transaction {
  bool replacementRequested = false;  // "replacementRequested", only when true
  bool failureReported = false;       // "failureReported", only when true
  std::string failureStage;           // "failureStage", only when not empty
  std::int64_t failureCode = 0;       // "failureCode", only when not 0
  std::int64_t schemaVersion = 0;     // "schemaVersion"
  std::string id;                     // "transactionID": 32 lower-case hexadecimal digits
  std::string installedVersion;       // "installedVersion"
  std::string targetVersion;          // "targetVersion"
  std::int64_t generation = 0;        // "generation"
  std::string artifactDigest;         // "artifactDigest": "sha256:" and 64 hexadecimal digits
  std::string artifactSignature;      // "artifactSignature": 128 hexadecimal digits
  std::string artifactKind;           // "artifactKind"
  // "stageFile": on disk the bare name "artifact.<kind>" in the transaction
  // folder; in memory after a download or a verified load, its absolute path.
  std::string stageFile;
  TransactionState state;             // "state"
  bool restartRequired = false;       // "restartRequired", only when true
  // The updater's protected copy of the package; never written.
  std::string protectedStageFile;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The record's bytes.
std::string encodeTransaction(const Transaction& transaction);
// Reads a record strictly (unmarshalStrict); integers must be integer
// literals in range, texts strings, flags booleans; null is the zero value.
errors::Result<void> unmarshalStrict(std::string_view bytes, Transaction& out);

// Moves the record in memory to next if the table allows it; changes
// nothing else. Otherwise "appupdate: invalid transaction transition from
// %q to %q".
errors::Result<void> advanceTransaction(Transaction& transaction, std::string_view next);

// Moves the caller's record to next and rewrites its "transaction.json" in
// transactionsFolder/<id> (stageFile reduced to its name on disk). On any
// failure nothing is written and the caller's record is unchanged.
errors::Result<void> AdvanceTransactionState(const std::filesystem::path& transactionsFolder,
                                             Transaction* transaction, std::string_view next);

// Creates "transaction.json" in folder as a new private file (an existing
// one is an error), writes the record and flushes it.
errors::Result<void> writeTransactionRecord(const std::filesystem::path& folder, const Transaction& transaction);

// Replaces "transaction.json" in folder in one rename of a private
// ".transaction-<32 hex>.tmp" written and flushed beside it; the folder is
// flushed after the rename, and the temporary name is gone on every exit. A
// record of another schema version is refused ("appupdate: transaction
// record of schema version %d is not rewritten"): its unknown keys would
// be lost. steps lets tests stop a step; its create is always the private
// creation.
errors::Result<void> replaceTransactionRecord(const std::filesystem::path& folder, const Transaction& transaction,
                                              const platform::AtomicWriteSteps& steps = {});

// Nothing when path names a folder (no link) that is private; the lookup's
// error as it is (a missing folder wraps platform::ErrNotExist); otherwise
// errTransactionDirectoryUnsafe.
inline const errors::Error errTransactionDirectoryUnsafe = errors::New("appupdate: transaction directory is unsafe");
errors::Result<void> requirePrivateDirectory(const std::filesystem::path& path);

// The whole content of an existing private regular file with one link, of
// at most limit bytes; reads at most one byte more.
inline const errors::Error errTransactionFileTooLarge =
    errors::New("appupdate: transaction file exceeds its size limit");
errors::Result<std::string> readPrivateRegularFile(const std::filesystem::path& path, std::uint64_t limit);

// Exactly 2n characters of 0-9 and a-f, so n bytes.
bool isLowerHex(std::string_view text, std::size_t n);
// A new identifier: 16 random bytes as 32 lower-case hexadecimal digits.
errors::Result<std::string> transactionID();

// The account's configuration folder as the rule of the user's folders
// reads it: a link of the user's or root's among its folders (a
// configuration folder kept with the dotfiles, a home under /home linked to
// /var/home) is followed where no other account can change the folder
// that holds it, and every folder of the resolved chain must be one no
// other account may change. What is missing of it is made later, below the
// nearest folder that exists, which must be one that no other account may
// make names in (platform::CheckFolderToMakeIn: a configuration folder
// that leads to /tmp itself is refused); the program's own folders below
// it hold no link (holdPrivateParents). The rule is the process's own
// user's, or account's for root reading a user's folders (which makes
// nothing).
errors::Result<std::filesystem::path> resolveAccountFolder(const std::filesystem::path& folder,
                                                           std::optional<uid_t> account = std::nullopt);

// The per-user state of the self-update: the validator cache and the
// transactions folder, under "Ostrevale/Quorvantide/updates" of the
// account's own configuration folder (platform::KnownFolder::kAccountConfig,
// "<home>/.config" whatever XDG_CONFIG_HOME says), where the elevated
// updater finds them from the user database alone.
struct StatePaths {
  std::filesystem::path validator;
  std::filesystem::path transactions;
};
errors::Result<StatePaths> DefaultPaths();

}  // namespace appupdate
