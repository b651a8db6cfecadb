#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "appupdate/transaction.h"
#include "platform/files.h"
#include "platformsteps/transaction_root.h"
#include "seam/crypto/encoding.h"

namespace platformsteps {

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

errors::Result<TransactionRoot> SelectTransactionRoot(const std::vector<DesktopProfile>& profiles,
                                                      std::string_view id) {
  // The identifier becomes a path below a user's folder, read by root: its
  // form is checked before any path is built from it.
  if (id.size() != 32 || !seam::crypto::IsLowerHex(id)) return ErrTransactionUnavailable;
  std::optional<TransactionRoot> match;
  for (const auto& profile : profiles) {
    // The user's folder by the rule the program itself resolved it by:
    // the user's and root's links followed where no other account can
    // change what holds them, so that the path is the program's and free
    // of links (the folders below it must hold none).
    auto roaming = appupdate::resolveAccountFolder(profile.roaming, profile.uid);
    if (!roaming) continue;
    fs::path folder = *roaming / "Ostrevale" / "Quorvantide" / "updates" / "transactions";
    // Every folder below the resolved one, and the file, as they stand: a
    // link there (the user's to lay) counts as no transaction.
    auto held = platform::OpenFileNoFollow(folder / std::string(id) / "transaction.json", O_PATH);
    auto info = held ? platform::Stat(held->get()) : errors::Result<platform::FileInfo>(held.error());
    if (!info || !info->IsRegular()) continue;
    if (match && Lower(match->transactions.string()) != Lower(folder.string())) {
      return errors::New("quorvantide-updater: transaction exists in multiple desktop profiles");
    }
    match = TransactionRoot{folder, profile.uid};
  }
  if (!match) return ErrTransactionUnavailable;
  return *match;
}

}  // namespace platformsteps
