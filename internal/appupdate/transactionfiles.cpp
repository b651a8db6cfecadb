// Writing, replacing and reading transaction records through the private
// files.
#include <fcntl.h>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "appupdate/transaction.h"
#include "platform/files.h"
#include "platform/knownfolders.h"

namespace appupdate {

namespace fs = std::filesystem;

errors::Result<void> writeTransactionRecord(const fs::path& folder, const Transaction& transaction) {
  platform::UniqueFd file = TRY(createPrivateFile(folder / transactionFileName));
  const std::string path = (folder / transactionFileName).string();
  TRY(platform::WriteAll(file.get(), encodeTransaction(transaction)));
  TRY(platform::Sync(file.get(), path));
  if (int err = file.Close(); err != 0) return platform::MakeSysError("close", path, err);
  return errors::Ok();
}

errors::Result<void> replaceTransactionRecord(const fs::path& folder, const Transaction& transaction,
                                              const platform::AtomicWriteSteps& steps) {
  if (transaction.schemaVersion != transactionSchemaVersion) {
    return errors::Errorf("appupdate: transaction record of schema version %d is not rewritten",
                          transaction.schemaVersion);
  }
  const std::string bytes = encodeTransaction(transaction);
  heldFolders held = TRY(holdPrivateParents(folder, false));
  platform::AtomicWriteOptions options = privateTempOptions(folder, transactionTempPrefix);
  auto create = std::move(options.steps.create);
  options.steps = steps;
  options.steps.create = std::move(create);
  // The temporary file is created 0600 and never loosened; whatever fails,
  // its name goes, and only the step's own failure is reported.
  options.removal = platform::AtomicWriteOptions::Removal::kEveryFailure;
  options.report_removal_failure = false;
  auto written = platform::WriteFileAtomicAt(held.back().get(), transactionFileName, bytes, options);
  closePrivateParents(held);
  return written;
}

errors::Result<void> AdvanceTransactionState(const fs::path& transactionsFolder, Transaction* transaction,
                                             std::string_view next) {
  if (transaction == nullptr || !isLowerHex(transaction->id, 16)) {
    return errors::New("appupdate: invalid transaction state update");
  }
  Transaction copy = *transaction;
  TRY(advanceTransaction(copy, next));
  copy.stageFile = fs::path(copy.stageFile).filename().string();
  TRY(replaceTransactionRecord(transactionsFolder / copy.id, copy));
  transaction->state = copy.state;
  return errors::Ok();
}

errors::Result<void> requirePrivateDirectory(const fs::path& path) {
  platform::UniqueFd fd = TRY(platform::OpenNoFollow(path, O_PATH));
  const platform::PrivateFileCalls table = platform::CurrentPrivateFileCalls();
  auto info = table.fileInfo(fd.get());
  if (!info) return info.error();
  if (info->IsSymlink() || !info->IsFolder()) return errTransactionDirectoryUnsafe;
  auto security = table.security(fd.get(), platform::AccessListForm::kGranted);
  auto owners = trustedPrivateOwners();
  if (!security || !owners || !privateSecurityOK(*security, *owners)) return errTransactionDirectoryUnsafe;
  return errors::Ok();
}

errors::Result<std::string> readPrivateRegularFile(const fs::path& path, std::uint64_t limit) {
  platform::UniqueFd file = TRY(openPrivateRegularFile(path, limit));
  std::string content = TRY(platform::ReadAtMost(file.get(), limit + 1));
  if (content.size() > limit) return errTransactionFileTooLarge;
  return content;
}

errors::Result<fs::path> resolveAccountFolder(const fs::path& folder, std::optional<uid_t> account) {
  fs::path at = folder.lexically_normal();
  fs::path missing;
  for (;;) {
    auto held = account ? platform::ResolveTrustedFolderOf(*account, at) : platform::ResolveTrustedFolder(at);
    if (held) {
      // The program makes its own folders in the deepest one that exists:
      // in one that others may make names in (a sticky /tmp that the
      // configuration folder leads to) they could make them first.
      if (!account) TRY(platform::CheckFolderToMakeIn(held->fd.get(), held->path));
      return missing.empty() ? held->path : held->path / missing;
    }
    if (!errors::Is(held.error(), platform::ErrNotExist) || errors::Is(held.error(), platform::ErrUnsafeFolder) ||
        at == at.root_path()) {
      return held.error();
    }
    missing = missing.empty() ? at.filename() : at.filename() / missing;
    at = at.parent_path();
  }
}

errors::Result<StatePaths> DefaultPaths() {
  // The updater, running as root and never taking a folder from the user's
  // environment, looks for the transactions in the account's own
  // configuration folder; XDG_CONFIG_HOME elsewhere must not part them.
  auto config = platform::GetKnownFolder(platform::KnownFolder::kAccountConfig);
  if (!config) return errors::Errorf("appupdate: resolve user configuration directory: %w", config.error());
  auto resolved = resolveAccountFolder(*config);
  if (!resolved) return errors::Errorf("appupdate: resolve user configuration directory: %w", resolved.error());
  fs::path state = *resolved / "Ostrevale" / "Quorvantide" / "updates";
  return StatePaths{state / "catalog-validator.json", state / "transactions"};
}

}  // namespace appupdate
